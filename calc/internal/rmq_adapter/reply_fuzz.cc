// Feeds arbitrary reply bytes to a produce call (and, by the first byte, to the calls whose
// replies carry a message or a list). Nothing may crash, hang or read past the given bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "calc/internal/rmq_adapter/client.h"
#include "calc/internal/rmq_adapter/transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace calc::rmq_adapter;
  if (size < 1) return 0;
  const uint8_t pick = data[0];
  MemoryTransport wire(std::string(reinterpret_cast<const char*>(data + 1), size - 1));
  BufferedTransport buffered(wire, 100000);
  MTRMessageServiceClient client(buffered, BinaryProtocolFactory(false, true));
  MTRMessage msg;
  msg.Topic = "meter";
  msg.Body = {'{', '}'};
  msg.Protocol = MTRProtocol::PERSONALIZED;
  // Several calls on the same stream, as a producer makes them.
  for (int i = 0; i < 3; ++i) {
    switch (pick % 3) {
      case 0:
        (void)client.Produce(&msg, true);
        break;
      case 1:
        (void)client.Consume("meter", "g");
        break;
      default:
        (void)client.FetchMonitorInfo();
        break;
    }
  }
  return 0;
}

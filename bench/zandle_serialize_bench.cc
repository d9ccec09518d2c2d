// Serialize of one event (10 tags, 3 outputs, one 32 KiB medium) against avro-c writing the same
// record, in the same run. Prints ns per record for each and the ratio ours / avro-c.
//   ninja -C build/release zandle_serialize_bench && build/release/bench/zandle_serialize_bench
#include <avro.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "korrin/zandle/avro.h"
#include "korrin/zandle/event.h"

namespace {

using korrin::zandle::EventData;
using Clock = std::chrono::steady_clock;

// Builds the one event that every measurement encodes, so both encoders handle identical content.
// It is made before any timing starts, which keeps construction cost out of the results.
std::shared_ptr<EventData> BenchEvent() {
  auto ev =
      korrin::zandle::NewEventWithNamePort(1, "0123456789abcd18bcfe56800xxxxxxx", "svc", "8080");
  ev->WithUid("user-0001").WithSub("ast").WithName("session").WithEndpoint("10.0.0.1:5090");
  for (int i = 0; i < 8; ++i) ev->Tag({"tag" + std::to_string(i), "value-" + std::to_string(i)});
  for (int i = 0; i < 3; ++i)
    ev->Output("out" + std::to_string(i), "result text " + std::to_string(i));
  // 32 * 1024 = 32768 payload bytes, so bulk byte copying weighs heavily in the record next to the
  // short strings.
  ev->Media("audio", "audio", "rate=16000,ch=1",
            korrin::zandle::SharedBytes::Copy(std::string(32 * 1024, '\x5a')));
  return ev;
}

// Sets a string field of a record, looked up by its schema name. It serves both the top-level
// record and the nested media records.
void SetText(avro_value_t* rec, const char* name, const std::string& s) {
  avro_value_t f;
  avro_value_get_by_name(rec, name, &f, nullptr);
  // avro-c expects the length to include the terminating NUL, hence the + 1: "ast" is passed as 4.
  // c_str() guarantees that the extra byte is there.
  avro_value_set_string_len(&f, s.c_str(), s.size() + 1);
}

// Fills avro-c's generic value from the event, as a caller of avro-c would for each record.
void Fill(avro_value_t* v, const EventData& ev) {
  // The same value is refilled on each call. Without the reset, the media and output arrays would
  // keep the elements of earlier calls and the record would grow with every iteration.
  avro_value_reset(v);
  avro_value_t f;
  avro_value_get_by_name(v, "type", &f, nullptr);
  avro_value_set_int(&f, static_cast<int32_t>(ev.Type));
  SetText(v, "sid", ev.Sid);
  SetText(v, "uid", ev.Uid);
  avro_value_get_by_name(v, "syncid", &f, nullptr);
  avro_value_set_int(&f, static_cast<int32_t>(ev.Syncid));
  SetText(v, "sub", ev.Sub);
  avro_value_get_by_name(v, "timestamp", &f, nullptr);
  avro_value_set_long(&f, ev.Timestamp);
  SetText(v, "name", ev.Name);
  SetText(v, "endpoint", ev.Endpoint);
  avro_value_get_by_name(v, "tags", &f, nullptr);
  for (const auto& [k, val] : ev.Tags) {
    avro_value_t item;
    avro_value_add(&f, k.c_str(), &item, nullptr, nullptr);
    avro_value_set_string_len(&item, val.c_str(), val.size() + 1);
  }
  avro_value_get_by_name(v, "outputs", &f, nullptr);
  // Outputs is a map from key to a list of strings, so each key first gets an array value and the
  // strings are then appended to it.
  for (const auto& [k, list] : ev.Outputs) {
    avro_value_t arr;
    avro_value_add(&f, k.c_str(), &arr, nullptr, nullptr);
    for (const auto& s : list) {
      avro_value_t item;
      avro_value_append(&arr, &item, nullptr);
      avro_value_set_string_len(&item, s.c_str(), s.size() + 1);
    }
  }
  avro_value_get_by_name(v, "media", &f, nullptr);
  for (const auto& m : ev.Medias) {
    avro_value_t rec;
    avro_value_append(&f, &rec, nullptr);
    SetText(&rec, "key", m->Key);
    SetText(&rec, "type", m->Type);
    SetText(&rec, "header", m->Header);
    avro_value_t data;
    avro_value_get_by_name(&rec, "data", &data, nullptr);
    // The setter takes a non-const pointer but only copies from it, so the cast does not lead to a
    // write into the event's shared bytes.
    avro_value_set_bytes(&data, const_cast<std::uint8_t*>(m->Data.data()), m->Data.size());
  }
}

// Mean wall time of one call of f over n timed calls. n must be at least 1 because the total is
// divided by it.
template <typename F>
double NsPerCall(int n, F f) {
  // With the default n of 20000 this makes 2000 untimed calls; below 10 the division gives 0 and
  // there is no warm-up.
  for (int i = 0; i < n / 10; ++i) f();  // warm-up
  const auto start = Clock::now();
  for (int i = 0; i < n; ++i) f();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / n;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 20000;
  auto ev = BenchEvent();

  avro_schema_t schema;
  if (avro_schema_from_json_length(korrin::zandle::kEventSchema,
                                   std::strlen(korrin::zandle::kEventSchema), &schema) != 0) {
    std::fprintf(stderr, "schema: %s\n", avro_strerror());
    return 1;
  }
  avro_value_iface_t* iface = avro_generic_class_from_schema(schema);
  avro_value_t value;
  avro_generic_value_new(iface, &value);
  // Filled once up front because the encoded size, and so the size of buf, depends on the content.
  Fill(&value, *ev);
  std::size_t size = 0;
  avro_value_sizeof(&value, &size);
  std::vector<char> buf(size);
  avro_writer_t w = avro_writer_memory(buf.data(), static_cast<int64_t>(buf.size()));

  // Collects a size from every call and is printed at the end, so the compiler cannot drop the
  // measured work as unused.
  std::size_t sink = 0;
  const double ours = NsPerCall(n, [&] { sink += korrin::zandle::Serialize(*ev)->size(); });
  // avro-c writing the record: the value filled from the event, then encoded into a buffer
  // (a fresh one per record, as Serialize returns).
  const double theirs = NsPerCall(n, [&] {
    Fill(&value, *ev);
    std::size_t sz = 0;
    avro_value_sizeof(&value, &sz);
    std::vector<char> out(sz);
    // The writer keeps only a pointer to out, which is gone when the call ends, so each call must
    // set a destination before it writes.
    avro_writer_memory_set_dest(w, out.data(), static_cast<int64_t>(out.size()));
    avro_value_write(w, &value);
    sink += out.size();
  });
  // avro-c encoding an already filled value into a reused buffer: its lower bound.
  const double theirs_write = NsPerCall(n, [&] {
    // Resetting the destination also rewinds the writer; otherwise the second record would start
    // where the first ended and run out of room. The value still holds the event from the last
    // Fill.
    avro_writer_memory_set_dest(w, buf.data(), static_cast<int64_t>(buf.size()));
    avro_value_write(w, &value);
    sink += static_cast<std::size_t>(avro_writer_tell(w));
  });
  std::printf("record size                        %zu bytes\n", size);
  std::printf("Serialize                          %10.0f ns\n", ours);
  // A ratio below 1 means Serialize is faster: 5000 ns against 10000 ns prints 0.50.
  std::printf("avro-c fill + write                %10.0f ns   ratio %.2f\n", theirs, ours / theirs);
  std::printf("avro-c write of a filled value     %10.0f ns   ratio %.2f\n", theirs_write,
              ours / theirs_write);
  // Goes to stderr to keep the results on stdout clean.
  std::fprintf(stderr, "(%zu)\n", sink);
  avro_writer_free(w);
  // The value is released through its iface, so it has to go before the iface does.
  avro_value_decref(&value);
  avro_value_iface_decref(iface);
  avro_schema_decref(schema);
  return 0;
}

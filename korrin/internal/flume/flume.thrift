// The Flume agent's Thrift source protocol, as the telemetry libraries speak it.
// A call ends in a Status; only OK means the events were taken.

namespace cpp korrin.flume.gen

struct ThriftFlumeEvent {
  1: required map<string, string> headers,
  2: required binary body,
}

enum Status {
  OK = 0,
  FAILED = 1,
  ERROR = 2,
  UNKNOWN = 3,
}

service ThriftSourceProtocol {
  Status append(1: ThriftFlumeEvent event),
  Status appendBatch(1: list<ThriftFlumeEvent> events),
}

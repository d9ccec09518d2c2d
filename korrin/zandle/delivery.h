#pragma once
// Start and stop of the event library and its delivery: sender tasks that batch flushed events,
// store their media (HBase or the object store) and send them to a Flume agent, and the spill
// task that keeps on disk what could not be delivered and sends it again later.
//
// Init starts, once per process, one Delivery: the senders (each fed by its own queue) and the
// spill task (fed by the spill queue), and installs those queues for Flush. Fini stops them after
// they have drained. All timing (sender ticks, spill idle time) runs on LibraryClock().
//
// Tasks: each sender owns its list, connection and writers; the spill task alone touches the
// spill file. The only ways in are the queues and Stop. Stop is bounded: it waits for the senders
// at most stop_bound; a sender still busy then (in a send or a store) hands over the batch it
// holds (as flushed, before its media were stored) and its list, and those and what waits in its
// queue go to the spill file; then Stop waits at most spill_stop_bound for the spill task to
// write them. A later start sends them from the spill file (an event whose send was still in
// flight may so arrive twice; none is lost). A task that a fault ended is not waited for.
// Thread-safe.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "base/wait_group.h"
#include "korrin/zandle/event.h"
#include "korrin/zandle/state.h"

namespace korrin::zandle {

// Starts the library once: object-store session, ZK_HOSTS, the dump directory (when dumping is
// on; its failure is returned and nothing else starts), consumerNum senders on the Flume agent
// (127.0.0.1:4545 when host or port is empty), the spill task and the status report on the
// address as given.
base::Status Init(const std::string& flumeHost, const std::string& flumePort, int consumerNum,
                  const std::string& s3AccessKey, const std::string& s3SecretKey,
                  const std::string& s3Endpoint, const std::string& hbaseZKHosts);
// Stops the senders, then the spill task, after they have drained (Delivery::Stop: at most 10 s
// for the senders and 5 s for the spill task; what a sender still busy then holds and what waits
// in its queue go to the spill file). The status report goes on.
// Returns at once before Init and on a second call.
void Fini();

// Where a sender stores an event's media.
enum class MediaStore { kHbase, kS3, kS3Batch };
// The sender's choice: tag "source" "olvex" stores per medium (HBase when recent, else the
// object store); otherwise two or more media, or one of 1048576 bytes or more, go to the object
// store as one batch object; the rest per medium, HBase when recent, else the object store.
MediaStore ChooseStore(const EventData& ev, bool recent);

// The time inside a sid: positions 14 to 24 as hexadecimal milliseconds. The error reads as a
// number parser's ("parsing \"<text>\": invalid syntax").
base::Result<std::int64_t> SidTime(std::string_view sid);

// A copy of the event whose media are new items holding the same key, type, header and bytes,
// so that storing the original's media leaves the copy as it was.
std::shared_ptr<EventData> CopyWithMedia(const EventData& ev);

class Sender;
class SpillTask;

class Delivery {
 public:
  struct Options {
    std::string flume_host;
    std::string flume_port;
    int consumer_num = 0;
    std::int64_t max_spill_bytes = -1;                 // -1: MaxSpillContentSize GiB
    std::chrono::milliseconds stop_bound{10000};       // real time Stop waits for the senders
    std::chrono::milliseconds spill_stop_bound{5000};  // then for the spill task
    std::chrono::milliseconds stop_grace{1000};        // for a send in progress, then it is cut
    std::chrono::milliseconds flume_timeout{10000};    // connect, send and answer time-out
  };
  // Starts the tasks; without a spill folder there is no spill task (the error is logged).
  explicit Delivery(Options options);
  ~Delivery();  // Stop
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;

  // The queues for Flush: the senders' in index order and the spill queue (null when off).
  Queues queues() const;
  // Stops the live senders, then the spill task, and waits for them within the bounds.
  // Idempotent. The destructor also joins tasks that were still busy.
  void Stop();

 private:
  const Options options_;
  std::shared_ptr<std::atomic<int>> down_count_ = std::make_shared<std::atomic<int>>(0);
  base::WaitGroup wg_;        // the senders
  base::WaitGroup spill_wg_;  // the spill task
  std::vector<std::unique_ptr<Sender>> senders_;
  std::unique_ptr<SpillTask> spill_;
  std::mutex stop_mu_;
  bool stopped_ = false;  // guarded by stop_mu_
};

}  // namespace korrin::zandle

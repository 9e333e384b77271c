// The "port_serial" writer: records the settings of each configuration in
// the parameter store, off the caller's thread.
//
// The parameter writes of configurations are coalesced: one "port_serial"
// thread at a time per process writes them (a new one starts only after
// the last has ended, joined), and a configuration that
// comes while the previous one of the same port index still waits
// replaces it, so a burst of configurations costs one thread and a few
// writes, and the store always ends with the last configuration.  A port
// lives until its parameters are written: its disposal waits for its
// jobs.  The jobs hold no reference to their port, so the thread never
// drops the last one: that would finalise the port there, running the
// destroy notifications of the caller's callback data where the caller
// does not expect them, even while its process exits and an interpreter
// has no state left to run them in.  Never destroyed: the thread may
// outlive main.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ptz_fork.h"
#include "ptz_log.h"
#include "ptz_port_serial_private.h"
#include "ptz_raii.h"
#include "ptzmirel_common.h"

namespace ptz::serial {

namespace {

struct SyncQueue {
  std::mutex mutex;
  std::condition_variable condition;
  std::vector<SyncJobPtr> waiting; // at most one per port index, oldest first
  bool writing = false;            // a "port_serial" thread runs
  // owned: the last "port_serial" thread, joinable.  It clears `writing`
  // before it ends, so the next one starts only after joining it.
  GThread *writer = nullptr;
  GThread *parent_writer = nullptr; // a parent process's, kept but never joined here
  guint64 life = 0; // one more in each forked child: the ports' counts of before are void

  bool idle () const { return waiting.empty () && !writing; }

  // In a forked child, which has none of its parent's "port_serial"
  // threads: a queue of its own, so that neither its configurations nor
  // its exit wait for writes only the parent's thread could finish.  The
  // waiting jobs are the child's copies, which no thread of its own
  // writes: they are freed here.
  void forget_parent ()
  {
    waiting.clear ();
    writing = false;
    if (writer != nullptr)
      parent_writer = writer;
    writer = nullptr;
    ++life;
  }
};

SyncQueue &sync_queue ()
{
  static auto *queue = new SyncQueue;
  return *queue;
}

// A driver that exits right after its last configuration must not lose
// the parameters still being written: the process waits for them, at
// most ten seconds, when it exits normally.
__attribute__ ((destructor)) void wait_for_parameter_writes ()
{
  auto &queue = sync_queue ();
  std::unique_lock<std::mutex> lock (queue.mutex);
  if (queue.condition.wait_for (lock, std::chrono::seconds (10), [&] { return queue.idle (); })
      && queue.writer != nullptr)
    g_thread_join (std::exchange (queue.writer, nullptr));
}

// Counts JOB as pending for its port.  Lock held.
void count_job (const SyncQueue &queue, const PTZPortSerialSyncJob &job)
{
  PTZPortSerialPrivate *priv = private_of (job.port);
  if (priv->queue_life != queue.life) {
    priv->queue_life = queue.life;
    priv->pending_writes = 0;
  }
  ++priv->pending_writes;
}

// Frees JOB, which no longer counts for its port.  Lock held; the caller
// notifies the queue's condition.
void free_job (const SyncQueue &queue, SyncJobPtr job)
{
  PTZPortSerialPrivate *priv = private_of (job->port);
  if (priv->queue_life == queue.life)
    --priv->pending_writes;
}

void write_parameters (const PTZPortSerialSyncJob &job)
{
  const PTZPortConfig *config = job.config.get ();
  const gint index = job.serial_port_index;
  const auto set = [index] (const char *name, const char *value) {
    ptz_parhand_index_set ("root.Serial", "Ser", index, name, value, 0, 0, -1);
  };
  const auto set_number = [&set] (const char *name, gint value) {
    if (value > 0)
      set (name, std::to_string (value).c_str ());
  };
  set_number ("BaudRate", config->baud_rate);
  set_number ("DataBits", config->data_bits);
  set_number ("StopBits", config->stop_bits);
  if (config->parity && *config->parity)
    set ("Parity", config->parity);
  if (SERIAL_RTS_CTS[index])
    set ("FlowControlRTSCTS", yes_no (config->flow_control_rtscts));
  if (SERIAL_XON_XOFF[index])
    set ("FlowControlXONXOFF", yes_no (config->flow_control_xonxoff));
  if (job.bias)
    set ("Bias", job.bias);
  if (job.termination)
    set ("Termination", job.termination);
  set ("PortMode", job.mode);
}

// The "port_serial" thread: writes what waits, then what came meanwhile,
// and ends when nothing is left.
gpointer ptz_port_serial_sync_parameters (gpointer)
{
  auto &queue = sync_queue ();
  std::unique_lock<std::mutex> lock (queue.mutex);
  while (!queue.waiting.empty ()) {
    std::vector<SyncJobPtr> jobs;
    jobs.swap (queue.waiting);
    lock.unlock ();
    for (const SyncJobPtr &job : jobs)
      write_parameters (*job);
    ptz_parhand_sync (10);
    lock.lock ();
    for (SyncJobPtr &job : jobs)
      free_job (queue, std::move (job));
    queue.condition.notify_all ();
  }
  queue.writing = false;
  lock.unlock ();
  queue.condition.notify_all ();
  return nullptr;
}

} // namespace

// Waits until the port's jobs are written, or lost with the writer of a
// parent process.
void wait_for_own_writes (PTZPortSerial *self)
{
  auto &queue = sync_queue ();
  PTZPortSerialPrivate *priv = private_of (self);
  std::unique_lock<std::mutex> lock (queue.mutex);
  queue.condition.wait (
      lock, [&] { return priv->queue_life != queue.life || priv->pending_writes == 0; });
}

// Hands JOB to the "port_serial" thread, starting one when none runs.
void queue_parameter_write (SyncJobPtr job)
{
  ptz::keep_across_fork<SyncQueue, sync_queue> ();
  auto &queue = sync_queue ();
  const gint index = job->serial_port_index;
  SyncJobPtr replaced;
  std::vector<SyncJobPtr> dropped; // freed before the lock is let go
  {
    std::lock_guard<std::mutex> lock (queue.mutex);
    count_job (queue, *job);
    const auto same_port = std::find_if (
        queue.waiting.begin (), queue.waiting.end (),
        [index] (const SyncJobPtr &waiting) { return waiting->serial_port_index == index; });
    if (same_port != queue.waiting.end ())
      replaced = std::exchange (*same_port, std::move (job));
    else
      queue.waiting.push_back (std::move (job));
    if (!queue.writing) {
      // The last writer has left its loop and only returns: wait for it
      // to end, so that one "port_serial" thread is alive at a time.
      if (queue.writer != nullptr)
        g_thread_join (std::exchange (queue.writer, nullptr));
      ptz::ErrorSlot error;
      GThread *thread = g_thread_try_new ("port_serial", ptz_port_serial_sync_parameters, nullptr,
                                          error.out ());
      if (thread != nullptr) {
        queue.writing = true;
        queue.writer = thread;
      } else {
        ptz::log (LOG_ERR,
                  "%s: cannot start the parameter writer: %s; parameters of serial port "
                  "%d not written",
                  "ptz_port_serial_config", error.message (), index);
        // Without a running writer nothing else was waiting: the job just
        // queued is the only one, and is dropped.
        dropped.swap (queue.waiting);
      }
    }
    if (replaced)
      dropped.push_back (std::move (replaced));
    for (SyncJobPtr &gone : dropped)
      free_job (queue, std::move (gone));
    if (!dropped.empty ())
      queue.condition.notify_all ();
  }
}

} // namespace ptz::serial

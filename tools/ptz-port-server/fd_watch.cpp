#include "fd_watch.h"

#include <sys/epoll.h>

#include <cerrno>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "ptz_raii.h"

namespace portserver {

namespace {

// Ready descriptors taken per dispatch; more wait for the next iteration
// (the set keeps its descriptor readable), and epoll hands out a
// level-triggered descriptor that stays ready after the others, so none
// starves.
constexpr int kEventsPerDispatch = 256;

// A few watches cost the loop less as GLib sources of their own than in
// the set, which needs an epoll_wait on top of the loop's poll on every
// wake-up: watches move into the set once there are more than
// kSetAbove, and back out below kSetBelow (apart, so that a server whose
// clients come and go around one count does not move them every time).
constexpr size_t kSetAbove = 16;
constexpr size_t kSetBelow = 8;

// As GLib reports them whatever was asked (epoll never reports G_IO_NVAL).
constexpr GIOCondition kAlwaysReported
    = static_cast<GIOCondition> (G_IO_HUP | G_IO_ERR | G_IO_NVAL);

guint32 epoll_events (GIOCondition condition)
{
  guint32 events = 0;
  if (condition & G_IO_IN)
    events |= EPOLLIN;
  if (condition & G_IO_OUT)
    events |= EPOLLOUT;
  if (condition & G_IO_PRI)
    events |= EPOLLPRI;
  return events;
}

GIOCondition condition_of (guint32 events)
{
  guint condition = 0;
  if (events & EPOLLIN)
    condition |= G_IO_IN;
  if (events & EPOLLOUT)
    condition |= G_IO_OUT;
  if (events & EPOLLPRI)
    condition |= G_IO_PRI;
  if (events & EPOLLHUP)
    condition |= G_IO_HUP;
  if (events & EPOLLERR)
    condition |= G_IO_ERR;
  return static_cast<GIOCondition> (condition);
}

class WatchSet {
public:
  static WatchSet &get ()
  {
    static WatchSet *set = new WatchSet;
    return *set;
  }

  guint64 add (int fd, GIOCondition condition, GUnixFDSourceFunc callback, gpointer data);
  void remove (guint64 id);

private:
  struct Watch {
    int fd;
    GIOCondition condition;
    GUnixFDSourceFunc callback;
    gpointer data;
    // Outside the set, the watch's own GLib source.
    GSource *own_source;
    // False for a descriptor epoll cannot watch (a regular file): it
    // keeps its own source, which polls it as GLib does.
    bool settable;
  };

  // The watches of one descriptor in the set.  Its registration carries
  // the descriptor and a serial, so that an event read before the
  // descriptor's watches went and came back is told from a new one.
  struct Entry {
    guint32 serial = 0;
    std::vector<guint64> watches;
  };

  WatchSet ();
  bool register_entry (int fd, const Entry &entry, bool added);
  // Moves watch ID into the set; false when epoll refuses its descriptor.
  bool enter_set (guint64 id, Watch &watch);
  void leave_set (guint64 id, const Watch &watch);
  void give_own_source (guint64 id, Watch &watch);
  void drop_own_source (Watch &watch);
  // Moves the watches into the set or out of it when their count asks.
  void rebalance ();
  static gboolean dispatch (GSource *, GSourceFunc, gpointer);
  static gboolean dispatch_own (gint fd, GIOCondition condition, gpointer id);
  void dispatch_ready ();
  // Runs watch ID with the conditions REVENTS that hold on its
  // descriptor; removes it when it asks to be removed.
  void call (guint64 id, GIOCondition revents);

  ptz::UniqueFd epoll_;
  bool in_set_ = false; // whether new watches go into the set
  std::unordered_map<guint64, Watch> watches_;
  std::unordered_map<int, Entry> entries_;
  guint64 next_id_ = 1;
  guint32 next_serial_ = 1;
};

WatchSet::WatchSet () : epoll_ (epoll_create1 (EPOLL_CLOEXEC))
{
  // Without a set (no descriptor left), every watch gets its own source.
  if (!epoll_.valid ())
    return;
  static GSourceFuncs funcs = { nullptr, nullptr, dispatch, nullptr, nullptr, nullptr };
  GSource *source = g_source_new (&funcs, sizeof (GSource));
  g_source_set_name (source, "ptz-port-server descriptor watches");
  g_source_add_unix_fd (source, epoll_.get (), G_IO_IN);
  g_source_set_can_recurse (source, TRUE);
  g_source_attach (source, nullptr);
  g_source_unref (source);
}

bool WatchSet::register_entry (int fd, const Entry &entry, bool added)
{
  epoll_event event {};
  for (guint64 id : entry.watches)
    event.events |= epoll_events (watches_.at (id).condition);
  event.data.u64 = (static_cast<guint64> (entry.serial) << 32) | static_cast<guint32> (fd);
  if (epoll_ctl (epoll_.get (), added ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &event) == 0)
    return true;
  // A descriptor closed under its watches left the set by itself.
  return !added && errno == ENOENT && epoll_ctl (epoll_.get (), EPOLL_CTL_ADD, fd, &event) == 0;
}

bool WatchSet::enter_set (guint64 id, Watch &watch)
{
  auto [at, added] = entries_.try_emplace (watch.fd);
  Entry &entry = at->second;
  if (added)
    entry.serial = next_serial_++;
  entry.watches.push_back (id);
  if (register_entry (watch.fd, entry, added))
    return true;
  entry.watches.pop_back ();
  if (entry.watches.empty ())
    entries_.erase (at);
  return false;
}

void WatchSet::leave_set (guint64 id, const Watch &watch)
{
  const auto at = entries_.find (watch.fd);
  if (at == entries_.end ())
    return;
  Entry &entry = at->second;
  std::erase (entry.watches, id);
  if (entry.watches.empty ()) {
    // Fails harmlessly when the descriptor closed first.
    epoll_ctl (epoll_.get (), EPOLL_CTL_DEL, watch.fd, nullptr);
    entries_.erase (at);
  } else {
    register_entry (watch.fd, entry, false);
  }
}

void WatchSet::give_own_source (guint64 id, Watch &watch)
{
  GSource *source = g_unix_fd_source_new (watch.fd, watch.condition);
  // The id does not fit a pointer everywhere; the source owns a copy.
  g_source_set_callback (source, G_SOURCE_FUNC (dispatch_own), new guint64 (id),
                         [] (gpointer copy) { delete static_cast<guint64 *> (copy); });
  g_source_set_can_recurse (source, TRUE);
  g_source_attach (source, nullptr);
  watch.own_source = source;
}

void WatchSet::drop_own_source (Watch &watch)
{
  g_source_destroy (watch.own_source);
  g_source_unref (watch.own_source);
  watch.own_source = nullptr;
}

void WatchSet::rebalance ()
{
  if (!in_set_ && epoll_.valid () && watches_.size () > kSetAbove) {
    in_set_ = true;
    for (auto &[id, watch] : watches_)
      if (watch.own_source && watch.settable) {
        drop_own_source (watch);
        if (!enter_set (id, watch)) {
          watch.settable = false;
          give_own_source (id, watch);
        }
      }
  } else if (in_set_ && watches_.size () < kSetBelow) {
    in_set_ = false;
    for (auto &[id, watch] : watches_)
      if (!watch.own_source) {
        leave_set (id, watch);
        give_own_source (id, watch);
      }
  }
}

guint64 WatchSet::add (int fd, GIOCondition condition, GUnixFDSourceFunc callback, gpointer data)
{
  const guint64 id = next_id_++;
  Watch &watch
      = watches_.emplace (id, Watch { fd, condition, callback, data, nullptr, true }).first->second;
  if (!in_set_ || !enter_set (id, watch)) {
    watch.settable = !in_set_;
    give_own_source (id, watch);
  }
  rebalance ();
  return id;
}

void WatchSet::remove (guint64 id)
{
  const auto found = watches_.find (id);
  if (found == watches_.end ())
    return;
  Watch &watch = found->second;
  if (watch.own_source)
    drop_own_source (watch);
  else
    leave_set (id, watch);
  watches_.erase (found);
  rebalance ();
}

void WatchSet::call (guint64 id, GIOCondition revents)
{
  const auto found = watches_.find (id);
  if (found == watches_.end ())
    return;
  // The callback may add and remove watches, this one too.
  const Watch watch = found->second;
  const auto holds = static_cast<GIOCondition> (revents & (watch.condition | kAlwaysReported));
  if (holds == 0)
    return;
  if (!watch.callback (watch.fd, holds, watch.data))
    remove (id);
}

void WatchSet::dispatch_ready ()
{
  epoll_event events[kEventsPerDispatch];
  int ready;
  do
    ready = epoll_wait (epoll_.get (), events, kEventsPerDispatch, 0);
  while (ready < 0 && errno == EINTR);
  for (int i = 0; i < ready; i++) {
    const auto fd = static_cast<int> (static_cast<guint32> (events[i].data.u64));
    const auto serial = static_cast<guint32> (events[i].data.u64 >> 32);
    const GIOCondition revents = condition_of (events[i].events);
    // The entry is looked up again for each watch: a callback may have
    // removed the descriptor's watches, or added new ones.  A watch the
    // shifting list skips now is called on the next iteration (the
    // condition still holds).
    for (size_t k = 0;; k++) {
      const auto at = entries_.find (fd);
      if (at == entries_.end () || at->second.serial != serial || k >= at->second.watches.size ())
        break;
      call (at->second.watches[k], revents);
    }
  }
}

gboolean WatchSet::dispatch (GSource *, GSourceFunc, gpointer)
{
  get ().dispatch_ready ();
  return G_SOURCE_CONTINUE;
}

gboolean WatchSet::dispatch_own (gint, GIOCondition condition, gpointer id)
{
  WatchSet &set = get ();
  set.call (*static_cast<const guint64 *> (id), condition);
  // call () removed the watch, and destroyed this source, if it asked.
  return G_SOURCE_CONTINUE;
}

} // namespace

FdWatch watch_fd (int fd, GIOCondition condition, GUnixFDSourceFunc callback, gpointer data)
{
  return FdWatch (WatchSet::get ().add (fd, condition, callback, data));
}

void FdWatch::reset ()
{
  if (id_ != 0)
    WatchSet::get ().remove (std::exchange (id_, 0));
}

} // namespace portserver

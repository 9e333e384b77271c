// State that worker threads share and that must stay usable in a child of
// fork (), which has none of its parent's threads.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <new>

namespace ptz {

// Registers, once, fork handlers for the state INSTANCE () returns: a
// struct with a std::mutex `mutex`, a std::condition_variable `condition`
// and a method `forget_parent ()`.  The mutex is held across fork (), so
// the child never inherits it locked by a thread it does not have.  The
// child gets a fresh condition, since a parent's waiter never wakes there,
// and runs forget_parent () with the mutex held, to drop the work that
// only the parent's threads can finish.
template <typename State, State &(*instance) ()>
void keep_across_fork ()
{
  static std::once_flag registered;
  std::call_once (registered, [] {
    pthread_atfork ([] { instance ().mutex.lock (); }, [] { instance ().mutex.unlock (); },
                    [] {
                      State &state = instance ();
                      new (&state.condition) std::condition_variable;
                      state.forget_parent ();
                      state.mutex.unlock ();
                    });
  });
}

} // namespace ptz

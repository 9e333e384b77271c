#include "fd_watch.h"

namespace portserver {

guint watch_fd (int fd, GIOCondition condition, GUnixFDSourceFunc callback, gpointer data)
{
  GSource *source = g_unix_fd_source_new (fd, condition);
  g_source_set_callback (source, G_SOURCE_FUNC (callback), data, nullptr);
  g_source_set_can_recurse (source, TRUE);
  const guint id = g_source_attach (source, nullptr);
  g_source_unref (source);
  return id;
}

} // namespace portserver

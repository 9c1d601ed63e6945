#include "platform/linux/toolkit_loop_linux.h"

#include <algorithm>

#include "platform/linux/host_main_context_linux.h"

namespace talven::platform {

struct ToolkitLoop::Source {
  GSource base;
  ToolkitLoop* loop;
};

// No prepare or check of its own: the host's loop polls the descriptors
// added to the source and wakes it at its ready time, so the toolkit is
// never entered from the host loop's own checks, where no loop may run.
GSourceFuncs ToolkitLoop::functions_ = {nullptr, nullptr, &ToolkitLoop::dispatch, nullptr, nullptr, nullptr};

ToolkitLoop::ToolkitLoop() {
  source_ = reinterpret_cast<Source*>(g_source_new(&functions_, sizeof(Source)));
  source_->loop = this;
  g_source_set_name(&source_->base, "toolkit loop");
  // The first pass prepares the toolkit's context.
  g_source_set_ready_time(&source_->base, 0);
  // A modal alert runs the host's loop from inside the toolkit's handlers,
  // and the toolkit must go on meanwhile.
  g_source_set_can_recurse(&source_->base, TRUE);
  g_source_ref(&source_->base);
  attachToHostContext(&source_->base);
}

ToolkitLoop::~ToolkitLoop() {
  stop();
  g_source_unref(&source_->base);
}

void ToolkitLoop::wake() {
  if (!g_source_is_destroyed(&source_->base)) g_source_set_ready_time(&source_->base, 0);
}

void ToolkitLoop::stop() {
  if (!g_source_is_destroyed(&source_->base)) g_source_destroy(&source_->base);
}

gboolean ToolkitLoop::dispatch(GSource* source, GSourceFunc, gpointer) {
  ToolkitLoop* self = reinterpret_cast<Source*>(source)->loop;
  GMainContext* toolkit = g_main_context_default();
  if (!self->mayRun() || !g_main_context_acquire(toolkit)) return G_SOURCE_CONTINUE;
  // Whatever is ready by now, polled afresh without waiting.
  g_main_context_iteration(toolkit, FALSE);
  if (!g_source_is_destroyed(source) && self->mayRun()) self->watchWhatItWaitsFor();
  g_main_context_release(toolkit);
  return G_SOURCE_CONTINUE;
}

// The descriptors and the time the toolkit's context waits for, taken over
// by the host's poll. The toolkit's own check ends what its prepare began,
// with nothing polled: its Wayland source begins a read of the connection
// there, and a read left begun would block every call of the host's that
// waits for the compositor's answer (presenting a window does) for good.
void ToolkitLoop::watchWhatItWaitsFor() {
  GMainContext* toolkit = g_main_context_default();
  gint priority = 0;
  g_main_context_prepare(toolkit, &priority);
  gint timeout = -1;
  descriptors_.resize(std::max<std::size_t>(descriptors_.size(), 4));
  for (;;) {
    const gint needed =
        g_main_context_query(toolkit, priority, &timeout, descriptors_.data(), static_cast<gint>(descriptors_.size()));
    if (needed <= static_cast<gint>(descriptors_.size())) {
      descriptors_.resize(static_cast<std::size_t>(needed));
      break;
    }
    descriptors_.resize(static_cast<std::size_t>(needed));
  }
  for (GPollFD& descriptor : descriptors_) descriptor.revents = 0;
  // Something ready already is dispatched by the next pass, at once.
  if (g_main_context_check(toolkit, priority, descriptors_.data(), static_cast<gint>(descriptors_.size()))) timeout = 0;
  for (gpointer tag : tags_) g_source_remove_unix_fd(&source_->base, tag);
  tags_.clear();
  for (const GPollFD& descriptor : descriptors_) {
    tags_.push_back(g_source_add_unix_fd(&source_->base, descriptor.fd, static_cast<GIOCondition>(descriptor.events)));
  }
  g_source_set_ready_time(&source_->base,
                          timeout < 0 ? -1 : g_source_get_time(&source_->base) + gint64{timeout} * 1000);
}

}  // namespace talven::platform

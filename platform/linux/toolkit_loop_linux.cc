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
  if (!g_main_context_acquire(toolkit)) return G_SOURCE_CONTINUE;
  self->runOnePass();
  if (!g_source_is_destroyed(source)) self->prepareNextPass();
  g_main_context_release(toolkit);
  return G_SOURCE_CONTINUE;
}

// The check and dispatch of the pass that the previous prepare set up, with
// what the host's poll found on the descriptors.
void ToolkitLoop::runOnePass() {
  if (!prepared_) return;
  prepared_ = false;
  for (std::size_t index = 0; index < descriptors_.size(); ++index) {
    descriptors_[index].revents =
        static_cast<gushort>(g_source_query_unix_fd(&source_->base, tags_[index]));
  }
  GMainContext* toolkit = g_main_context_default();
  if (g_main_context_check(toolkit, maximumPriority_, descriptors_.data(), static_cast<gint>(descriptors_.size()))) {
    g_main_context_dispatch(toolkit);
  }
}

void ToolkitLoop::prepareNextPass() {
  GMainContext* toolkit = g_main_context_default();
  g_main_context_prepare(toolkit, &maximumPriority_);
  gint timeout = -1;
  descriptors_.resize(std::max<std::size_t>(descriptors_.size(), 4));
  for (;;) {
    const gint needed = g_main_context_query(toolkit, maximumPriority_, &timeout, descriptors_.data(),
                                             static_cast<gint>(descriptors_.size()));
    if (needed <= static_cast<gint>(descriptors_.size())) {
      descriptors_.resize(static_cast<std::size_t>(needed));
      break;
    }
    descriptors_.resize(static_cast<std::size_t>(needed));
  }
  for (gpointer tag : tags_) g_source_remove_unix_fd(&source_->base, tag);
  tags_.clear();
  for (const GPollFD& descriptor : descriptors_) {
    tags_.push_back(g_source_add_unix_fd(&source_->base, descriptor.fd, static_cast<GIOCondition>(descriptor.events)));
  }
  g_source_set_ready_time(&source_->base,
                          timeout < 0 ? -1 : g_source_get_time(&source_->base) + gint64{timeout} * 1000);
  prepared_ = true;
}

}  // namespace talven::platform

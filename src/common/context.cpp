#include "common/context.h"

#include "common/word_wait.h"

namespace velmo {

std::shared_ptr<Context> Context::background() { return std::shared_ptr<Context>(new Context()); }

std::shared_ptr<Context> Context::withCancel(const std::shared_ptr<Context>& parent) {
  auto ctx = std::shared_ptr<Context>(new Context());
  if (parent) {
    ctx->deadline_ = parent->deadline_;
    parent->addChild(ctx);
  }
  return ctx;
}

std::shared_ptr<Context> Context::withTimeout(const std::shared_ptr<Context>& parent,
                                              Clock::duration timeout) {
  auto ctx = withCancel(parent);
  auto dl = Clock::now() + timeout;
  if (!ctx->deadline_ || dl < *ctx->deadline_) ctx->deadline_ = dl;
  return ctx;
}

void Context::addChild(const std::shared_ptr<Context>& child) {
  bool already;
  {
    std::lock_guard lock(mu_);
    already = cancelled_.load() != 0;
    if (!already) {
      // Long-lived parents (the app's, the tunnel's) see a child per request: drop the ones
      // already gone before the list grows, so it stays within twice the live children.
      if (children_.size() == children_.capacity()) {
        std::erase_if(children_, [](const std::weak_ptr<Context>& w) { return w.expired(); });
      }
      children_.push_back(child);
    }
  }
  if (already) child->cancel();
}

void Context::cancel() {
  std::vector<std::weak_ptr<Context>> kids;
  {
    std::lock_guard lock(mu_);
    if (cancelled_.exchange(1) != 0) return;
    kids.swap(children_);
  }
  wakeAllOn(cancelled_);
  for (auto& w : kids) {
    if (auto c = w.lock()) c->cancel();
  }
}

std::size_t Context::trackedChildren() const {
  std::lock_guard lock(mu_);
  return children_.size();
}

bool Context::done() const {
  if (cancelled()) return true;
  return deadline_ && Clock::now() >= *deadline_;
}

Context::Clock::duration Context::remaining() const {
  if (cancelled()) return Clock::duration::zero();
  if (!deadline_) return std::chrono::hours(24 * 365);
  auto left = *deadline_ - Clock::now();
  return left > Clock::duration::zero() ? left : Clock::duration::zero();
}

bool Context::wait(Clock::duration d) const {
  auto until = Clock::now() + d;
  if (deadline_ && *deadline_ < until) until = *deadline_;
  // Bounded by the time left: a wake-up that is neither cancel nor timeout only loops again.
  while (!cancelled() && Clock::now() < until) {
    if (!waitWhileEquals(cancelled_, 0, until)) break;
  }
  if (cancelled()) return false;
  return !(deadline_ && Clock::now() >= *deadline_);
}

}  // namespace velmo

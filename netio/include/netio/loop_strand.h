#pragma once
// A strand of an io_context that a type-erased executor holds in place.
//
// Boost 1.74's any_io_executor keeps an executor of up to 16 bytes inside itself and puts a larger
// one on the heap, together with every executor it derives from it by prefer() or require(). A
// strand<io_context::executor_type> is 32 bytes, and every asynchronous operation derives at least
// one executor from its handler's (to track work for the completion): about seven allocations
// for each request a channel's proxy carried. This one is a counted pointer to the strand and the
// blocking property, 16 bytes.
//
// It does not track outstanding work: an operation in flight already keeps the io_context running,
// and the event loop it serves runs until the process ends.
#include "netio/asio.h"

#include <boost/smart_ptr/intrusive_ptr.hpp>
#include <boost/smart_ptr/intrusive_ref_counter.hpp>

#include <utility>

namespace netio {

class LoopStrand {
 public:
  explicit LoopStrand(const boost::asio::io_context::executor_type& loop);
  // Copying only counts a reference. An executor must copy without throwing, and intrusive_ptr does
  // not say so.
  LoopStrand(const LoopStrand& other) noexcept = default;
  LoopStrand(LoopStrand&& other) noexcept = default;
  LoopStrand& operator=(const LoopStrand& other) noexcept = default;
  LoopStrand& operator=(LoopStrand&& other) noexcept = default;

  template <typename Function>
  void execute(Function&& f) const {
    if (never_)
      strands_->never.execute(std::forward<Function>(f));
    else
      strands_->possibly.execute(std::forward<Function>(f));
  }

  boost::asio::io_context& query(boost::asio::execution::context_t) const noexcept {
    return boost::asio::query(strands_->possibly, boost::asio::execution::context);
  }
  boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
    if (never_) return boost::asio::execution::blocking.never;
    return boost::asio::execution::blocking.possibly;
  }
  LoopStrand require(boost::asio::execution::blocking_t::never_t) const noexcept {
    return LoopStrand(strands_, true);
  }
  LoopStrand require(boost::asio::execution::blocking_t::possibly_t) const noexcept {
    return LoopStrand(strands_, false);
  }

  // Whether the caller runs inside this strand.
  bool running_in_this_thread() const noexcept { return strands_->possibly.running_in_this_thread(); }

  friend bool operator==(const LoopStrand& a, const LoopStrand& b) noexcept {
    return a.strands_ == b.strands_ && a.never_ == b.never_;
  }
  friend bool operator!=(const LoopStrand& a, const LoopStrand& b) noexcept { return !(a == b); }

 private:
  using Possibly = boost::asio::strand<boost::asio::io_context::executor_type>;
  using Never = std::decay_t<decltype(boost::asio::require(std::declval<const Possibly&>(),
                                                           boost::asio::execution::blocking.never))>;
  // One strand seen two ways; both share its queue.
  struct Strands : boost::intrusive_ref_counter<Strands, boost::thread_safe_counter> {
    explicit Strands(const boost::asio::io_context::executor_type& loop);
    Possibly possibly;
    Never never;
  };

  LoopStrand(boost::intrusive_ptr<Strands> strands, bool never) noexcept
      : strands_(std::move(strands)), never_(never) {}

  boost::intrusive_ptr<Strands> strands_;
  bool never_ = false;
};

static_assert(sizeof(LoopStrand) <= 16, "an any_io_executor holds at most 16 bytes in place");

}  // namespace netio

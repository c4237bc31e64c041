#pragma once
// The completion of one operation on an in-process stream: a move-only callback taking
// (error_code, bytes), called once.
//
// Asio's completion handlers (a coroutine's, a composed operation's) are move-only. std::function
// wants a copyable callable, so each operation used to put the handler on the heap behind a shared
// pointer and then the copyable wrapper into std::function's own heap block: two allocations for
// every read and write a forwarded connection made. A handler of up to kInlineSize bytes lives
// inside this object instead; a larger one goes on the heap, as before.
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace netio {

class Completion {
 public:
  // Room for Beast's composed operations over a stream, with their work guards and the coroutine's
  // handler: a message write's measured 248 bytes, a header read's 272.
  static constexpr std::size_t kInlineSize = 320;

  Completion() noexcept = default;
  Completion(std::nullptr_t) noexcept {}  // NOLINT: empty, as a std::function from nullptr

  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Completion> &&
                                                    !std::is_same_v<std::decay_t<F>, std::nullptr_t>>>
  Completion(F&& f) {  // NOLINT: implicit, as std::function's
    using Fn = std::decay_t<F>;
    if constexpr (fitsInline<Fn>()) {
      ::new (static_cast<void*>(storage_)) Fn(std::forward<F>(f));
    } else {
      ::new (static_cast<void*>(storage_)) std::unique_ptr<Fn>(std::make_unique<Fn>(std::forward<F>(f)));
    }
    ops_ = &kOps<Fn>;
  }

  Completion(Completion&& other) noexcept { take(other); }
  Completion& operator=(Completion&& other) noexcept {
    if (this != &other) {
      reset();
      take(other);
    }
    return *this;
  }
  Completion& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }
  Completion(const Completion&) = delete;
  Completion& operator=(const Completion&) = delete;
  ~Completion() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }

  // Calls the callback and leaves this empty. The callback is moved out first, as Asio expects of a
  // handler's memory before it runs: it may start the next operation, which sets a new one here.
  void operator()(boost::system::error_code ec, std::size_t n) {
    const Ops* ops = std::exchange(ops_, nullptr);
    ops->invoke(storage_, ec, n);
  }

 private:
  struct Ops {
    // Moves the callable out of the storage, destroys what is left there, then calls it.
    void (*invoke)(void* storage, boost::system::error_code ec, std::size_t n);
    void (*move)(void* from, void* to) noexcept;  // `from` is left destroyed
    void (*destroy)(void* storage) noexcept;
  };

  template <typename Fn>
  static constexpr bool fitsInline() {
    return sizeof(Fn) <= kInlineSize && alignof(Fn) <= alignof(std::max_align_t) &&
           std::is_nothrow_move_constructible_v<Fn>;
  }

  // What the storage holds for a callable Fn: the callable itself, or its heap block's owner.
  template <typename Fn>
  using Held = std::conditional_t<fitsInline<Fn>(), Fn, std::unique_ptr<Fn>>;

  template <typename Fn>
  static Held<Fn>* held(void* storage) {
    return std::launder(static_cast<Held<Fn>*>(storage));
  }

  template <typename Fn>
  static constexpr Ops kOps{
      [](void* s, boost::system::error_code ec, std::size_t n) {
        Held<Fn>* stored = held<Fn>(s);
        Fn fn = [&] {
          if constexpr (fitsInline<Fn>())
            return Fn(std::move(*stored));
          else
            return Fn(std::move(**stored));
        }();
        std::destroy_at(stored);
        std::move(fn)(ec, n);
      },
      [](void* from, void* to) noexcept {
        Held<Fn>* source = held<Fn>(from);
        ::new (to) Held<Fn>(std::move(*source));
        std::destroy_at(source);
      },
      [](void* s) noexcept { std::destroy_at(held<Fn>(s)); },
  };

  void take(Completion& other) noexcept {
    if (!other.ops_) return;
    other.ops_->move(other.storage_, storage_);
    ops_ = std::exchange(other.ops_, nullptr);
  }
  void reset() noexcept {
    if (const Ops* ops = std::exchange(ops_, nullptr)) ops->destroy(storage_);
  }

  const Ops* ops_ = nullptr;
  alignas(std::max_align_t) unsigned char storage_[kInlineSize];
};

}  // namespace netio

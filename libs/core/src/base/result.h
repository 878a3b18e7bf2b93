// The one failure-as-value type under every deliverable's `Result<T>`: a std::expected the
// compiler will not let a caller drop. A call whose Result is ignored warns (-Wunused-result),
// so a lost error shows in the build; a discard that is meant says so with a (void) cast and
// a comment giving the reason.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

namespace fw {

template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
  using Base = std::expected<T, E>;

 public:
  constexpr Expected() = default;
  constexpr Expected(const Expected&) = default;
  constexpr Expected(Expected&&) = default;
  constexpr Expected& operator=(const Expected&) = default;
  constexpr Expected& operator=(Expected&&) = default;
  using Base::operator=;

  // Whatever builds the std::expected builds the Result, implicitly exactly where the
  // std::expected converts implicitly (a value, std::unexpected, a plain std::expected, a
  // Result of another type). Forwarded rather than inherited: GCC 12 drops the conditional
  // `explicit` of inherited constructors, which would let an error of one Result<bool>
  // silently become the value of another.
  template <class U = std::conditional_t<std::is_void_v<T>, Base, T>>
    requires(!std::is_same_v<std::remove_cvref_t<U>, Expected> && std::is_constructible_v<Base, U>)
  constexpr explicit(!std::is_convertible_v<U, Base>) Expected(U&& value) : Base(std::forward<U>(value)) {}
  // std::in_place / std::unexpect with the arguments of the value or the error.
  template <class Tag, class First, class... Rest>
    requires std::is_constructible_v<Base, Tag, First, Rest...>
  constexpr explicit Expected(Tag&& tag, First&& first, Rest&&... rest)
      : Base(std::forward<Tag>(tag), std::forward<First>(first), std::forward<Rest>(rest)...) {}

  // Comparisons as std::expected has them, declared here so that comparing a derived Result
  // finds one best match instead of the base's operators and their rewritten forms.
  template <class U, class G>
  friend constexpr bool operator==(const Expected& x, const Expected<U, G>& y) {
    return static_cast<const Base&>(x) == static_cast<const std::expected<U, G>&>(y);
  }
  template <class G>
  friend constexpr bool operator==(const Expected& x, const std::unexpected<G>& e) {
    return static_cast<const Base&>(x) == e;
  }
  template <class U>
    requires(!std::is_void_v<T> && !std::is_base_of_v<std::expected<T, E>, U> &&
             !std::is_same_v<U, std::unexpected<E>>)
  friend constexpr bool operator==(const Expected& x, const U& v) {
    return static_cast<const Base&>(x) == v;
  }
};

}  // namespace fw

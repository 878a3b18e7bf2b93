// The slots of a struct of services (std::function members one module fills for another) as
// the start-up slot check reads them: each member by name, and whether it is filled. A struct
// lists every member in its `slots()`, and a static_assert on its size holds the list to the
// members, so a member added without its line fails the build.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <tuple>
#include <utility>

namespace data {

struct ServiceSlot {
  std::string_view name;
  bool filled = false;
};

// Every std::function has one size, whatever it calls.
inline constexpr size_t kServiceSlotSize = sizeof(std::function<void()>);

// Whether T is made of exactly the std::function members its `slots()` names.
template <class T>
inline constexpr bool kListsEverySlot =
    sizeof(T) == std::tuple_size_v<decltype(std::declval<const T&>().slots())> * kServiceSlotSize;

}  // namespace data

// The enumerations shared with JavaScript: their names and members, in the
// order they are defined on the exports. The numbers are those of the
// enumerators in src/radio/types.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "src/radio/types.hpp"

namespace kavra_node {

struct EnumMember {
  const char* name;
  std::int32_t value;
};

template <class E>
struct EnumTraits;

template <>
struct EnumTraits<kavra::radio::PaLevel> {
  static constexpr std::string_view name = "PaLevel";
  static constexpr std::array<EnumMember, 4> members{
      {{"Min", 0}, {"Low", 1}, {"High", 2}, {"Max", 3}}};
};

template <>
struct EnumTraits<kavra::radio::DataRate> {
  static constexpr std::string_view name = "DataRate";
  static constexpr std::array<EnumMember, 3> members{{{"Mbps1", 0}, {"Mbps2", 1}, {"Kbps250", 2}}};
};

template <>
struct EnumTraits<kavra::radio::CrcLength> {
  static constexpr std::string_view name = "CrcLength";
  static constexpr std::array<EnumMember, 3> members{{{"Disabled", 0}, {"Bit8", 1}, {"Bit16", 2}}};
};

template <>
struct EnumTraits<kavra::radio::FifoState> {
  static constexpr std::string_view name = "FifoState";
  static constexpr std::array<EnumMember, 3> members{{{"Full", 0}, {"Empty", 1}, {"Occupied", 2}}};
};

}  // namespace kavra_node

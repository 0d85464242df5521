#pragma once
// One generic JSON encoder and decoder over described records
// (BOOST_DESCRIBE_STRUCT). Records encode in field order under their member
// names (a trailing '_' is dropped, for names that are C++ keywords); maps
// encode with keys in ascending byte order. Decoding matches keys without
// regard to ASCII letter case, ignores unknown keys, leaves a field unchanged
// on JSON null and refuses values of the wrong JSON type.
#include <boost/describe.hpp>
#include <boost/json.hpp>
#include <boost/mp11.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/text.h"
#include "core/time.h"

namespace ravenly::json {

using boost::json::array;
using boost::json::object;
using boost::json::value;

// Serialises with <, > and & escaped as \u003c, \u003e, \u0026 so that JSON
// can be embedded in HTML safely; doubles in their shortest form.
std::string serialize(const value& v);

// Parses one JSON value; throws boost::system::system_error on bad input.
value parse(std::string_view text);

// Field name as written in JSON.
std::string_view fieldName(const char* member);

// Case-insensitive lookup: an exact key wins over a folded match.
const value* findKey(const object& obj, std::string_view key);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

// A record may leave fields out of its JSON (Go's "omitempty"): it declares
// `bool omitField(std::string_view jsonName) const`.
template <class T>
concept OmitsFields = requires(const T& t, std::string_view name) {
  { t.omitField(name) } -> std::convertible_to<bool>;
};

// An enumeration stored as text declares, beside it, the two functions
// that map its values to their wire names, found by argument-dependent
// lookup:
//   std::string_view wireName(E value);
//   bool fromWireName(std::string_view text, E& out);  // false: unknown text
template <class T>
concept WireEnum = std::is_enum_v<T> && requires(T v, std::string_view text, T& out) {
  { wireName(v) } -> std::convertible_to<std::string_view>;
  { fromWireName(text, out) } -> std::convertible_to<bool>;
};

template <class T>
value encode(const T& v);

template <class T>
value encode(const T& v) {
  if constexpr (std::is_same_v<T, value>) {
    return v;
  } else if constexpr (std::is_same_v<T, object>) {
    return value(v);
  } else if constexpr (std::is_same_v<T, array>) {
    return value(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return value(v);
  } else if constexpr (WireEnum<T>) {
    return value(wireName(v));
  } else if constexpr (std::is_integral_v<T>) {
    return value(static_cast<std::int64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return value(static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return value(std::string_view(v));
  } else if constexpr (std::is_same_v<T, Time>) {
    return value(formatTime(v));
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return value(nullptr);
    return encode(*v);
  } else if constexpr (IsVector<T>::value) {
    array out;
    out.reserve(v.size());
    for (const auto& item : v) out.push_back(encode(item));
    return out;
  } else if constexpr (IsStringMap<T>::value) {
    object out;
    for (const auto& [k, item] : v) out[k] = encode(item);
    return out;
  } else {
    static_assert(boost::describe::has_describe_members<T>::value,
                  "encode needs a described record");
    object out;
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
        [&](auto member) {
          std::string_view name = fieldName(member.name);
          if constexpr (OmitsFields<T>) {
            if (v.omitField(name)) return;
          }
          out[name] = encode(v.*member.pointer);
        });
    return out;
  }
}

// Decodes `in` into `out`. Returns false when a value has the wrong JSON type.
template <class T>
bool decodeInto(const value& in, T& out) {
  if (in.is_null()) return true;
  if constexpr (std::is_same_v<T, value>) {
    out = in;
    return true;
  } else if constexpr (std::is_same_v<T, object>) {
    if (!in.is_object()) return false;
    out = in.get_object();
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!in.is_bool()) return false;
    out = in.get_bool();
    return true;
  } else if constexpr (WireEnum<T>) {
    // A text this version does not know is as wrong as a wrong JSON type.
    return in.is_string() && fromWireName(in.get_string(), out);
  } else if constexpr (std::is_integral_v<T>) {
    if (in.is_int64()) {
      auto x = in.get_int64();
      if constexpr (std::is_unsigned_v<T>) {
        if (x < 0) return false;
      }
      if (static_cast<std::int64_t>(static_cast<T>(x)) != x) return false;
      out = static_cast<T>(x);
      return true;
    }
    if (in.is_uint64()) {
      auto x = in.get_uint64();
      if (static_cast<std::uint64_t>(static_cast<T>(x)) != x || static_cast<T>(x) < 0) {
        return false;
      }
      out = static_cast<T>(x);
      return true;
    }
    return false;
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!in.is_number()) return false;
    out = static_cast<T>(in.to_number<double>());
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!in.is_string()) return false;
    out = std::string(in.get_string());
    return true;
  } else if constexpr (std::is_same_v<T, Time>) {
    if (!in.is_string()) return false;
    auto t = parseTime(in.get_string());
    if (!t) return false;
    out = *t;
    return true;
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type inner = out ? *out : typename T::value_type{};
    if (!decodeInto(in, inner)) return false;
    out = std::move(inner);
    return true;
  } else if constexpr (IsVector<T>::value) {
    if (!in.is_array()) return false;
    T result;
    for (const auto& item : in.get_array()) {
      typename T::value_type element{};
      if (!decodeInto(item, element)) return false;
      result.push_back(std::move(element));
    }
    out = std::move(result);
    return true;
  } else if constexpr (IsStringMap<T>::value) {
    if (!in.is_object()) return false;
    for (const auto& kv : in.get_object()) {
      typename T::mapped_type element{};
      if (!decodeInto(kv.value(), element)) return false;
      out[std::string(kv.key())] = std::move(element);
    }
    return true;
  } else {
    static_assert(boost::describe::has_describe_members<T>::value,
                  "decodeInto needs a described record");
    if (!in.is_object()) return false;
    const object& obj = in.get_object();
    bool ok = true;
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
        [&](auto member) {
          if (!ok) return;
          if (const value* field = findKey(obj, fieldName(member.name))) {
            ok = decodeInto(*field, out.*member.pointer);
          }
        });
    return ok;
  }
}

}  // namespace ravenly::json

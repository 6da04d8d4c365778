#pragma once
// Support for generated contract bindings: typed values to and from ABI values, view calls whose outputs stand
// beside the error (zero values when it is set), binding and deployment. Generated code stays short by
// leaning on these templates.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "eth/abi/bind/bound.hpp"
#include "eth/abi/bind/events.hpp"
#include "eth/common/bigint.hpp"
#include "eth/common/hex.hpp"

namespace eth::bind {

// The outputs of a view call beside its error: `value` holds the zero value of its type whenever `err` is set.
template <class T>
struct CallResult {
  T value{};
  std::optional<Error> err;

  explicit operator bool() const { return !err; }
  const T& operator*() const { return value; }
  const T* operator->() const { return &value; }
};

// What a generated Deploy<Contract> returns: the creation address (known before mining), the creation
// transaction and the binding at that address.
template <class Binding>
struct Deployment {
  Address address;
  Transaction tx;
  Binding binding;
};

namespace gen {

// Marks a big integer (or a list of them) that stands for a signed ABI integer.
template <class T>
struct Signed {
  T& ref;
};
template <class T>
Signed<T> sgn(T& v) {
  return {v};
}

template <class T>
struct IsSignedRef : std::false_type {};
template <class T>
struct IsSignedRef<Signed<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsArray : std::false_type {};
template <size_t N>
struct IsArray<std::array<uint8_t, N>> : std::true_type {};

inline uint256 twoPow256Minus(const BigInt& magnitude) {
  // 2^256 - m for 0 < m <= 2^255: the two's complement word of -m.
  auto u = magnitude.toUint256();
  return u ? uint256() - *u : uint256();
}

// A value of a binding type as an ABI value. A big integer that does not fit its word becomes an empty value,
// which the encoder refuses with an "abi:" error.
template <bool IsSigned = false, class T>
abi::Value put(const T& x) {
  if constexpr (IsSignedRef<T>::value) {
    return put<true>(x.ref);
  } else if constexpr (std::is_same_v<T, Address>) {
    return abi::Value::address(x);
  } else if constexpr (std::is_same_v<T, bool>) {
    return abi::Value::boolean(x);
  } else if constexpr (std::is_same_v<T, BigInt>) {
    if (x.sign() >= 0) {
      auto u = x.toUint256();
      if (!u || (IsSigned && u->bitLength() > 255)) return {};
      return abi::Value::uint(*u);
    }
    if (!IsSigned || (-x).bitLength() > 256 || (-x > (BigInt(1) << 255))) return {};
    return abi::Value::uint(twoPow256Minus(-x));
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return abi::Value::int64(int64_t(x));
  } else if constexpr (std::is_integral_v<T>) {
    return abi::Value::uint(uint256(uint64_t(x)));
  } else if constexpr (std::is_same_v<T, std::string>) {
    return abi::Value::string(x);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return abi::Value::bytes(x);
  } else if constexpr (IsArray<T>::value) {
    return abi::Value::bytes(Bytes(x.begin(), x.end()));
  } else if constexpr (IsVector<T>::value) {
    abi::Value::List l;
    l.reserve(x.size());
    for (auto& e : x) l.push_back(put<IsSigned>(e));
    return abi::Value::list(std::move(l));
  } else {
    static_assert(!sizeof(T), "no ABI value for this binding type");
  }
}

// Reads an ABI value into a binding type; false when the value has another shape.
template <bool IsSigned = false, class T>
bool get(const abi::Value& v, T& out) {
  if constexpr (IsSignedRef<T>::value) {
    return get<true>(v, out.ref);
  } else if constexpr (std::is_same_v<T, Address>) {
    if (!std::holds_alternative<Address>(v.v)) return false;
    out = v.asAddress();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.isBool()) return false;
    out = v.asBool();
  } else if constexpr (std::is_same_v<T, BigInt>) {
    if (!std::holds_alternative<uint256>(v.v)) return false;
    const auto& w = v.asUint();
    if (IsSigned && (w.w[3] >> 63)) {
      out = -BigInt(uint256() - w);
    } else {
      out = BigInt(w);
    }
  } else if constexpr (std::is_integral_v<T>) {
    if (!std::holds_alternative<uint256>(v.v)) return false;
    out = T(v.asUint().w[0]);  // the codec has checked the width; signed values are sign-extended words
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!std::holds_alternative<std::string>(v.v)) return false;
    out = v.asString();
  } else if constexpr (std::is_same_v<T, Bytes>) {
    if (auto l = std::get_if<abi::Value::List>(&v.v)) {
      // uint8[] comes back as a list of small numbers.
      Bytes r;
      for (auto& e : *l) {
        if (!std::holds_alternative<uint256>(e.v) || e.asUint().bitLength() > 8) return false;
        r.push_back(uint8_t(e.asUint().w[0]));
      }
      out = std::move(r);
      return true;
    }
    if (!std::holds_alternative<Bytes>(v.v)) return false;
    out = v.asBytes();
  } else if constexpr (IsArray<T>::value) {
    if (!std::holds_alternative<Bytes>(v.v) || v.asBytes().size() != out.size()) return false;
    std::copy(v.asBytes().begin(), v.asBytes().end(), out.begin());
  } else if constexpr (IsVector<T>::value) {
    if (!std::holds_alternative<abi::Value::List>(v.v)) return false;
    T r(v.asList().size());
    for (size_t i = 0; i < r.size(); ++i) {
      if constexpr (std::is_same_v<typename T::value_type, bool>) {
        bool b = false;
        if (!get<IsSigned>(v.asList()[i], b)) return false;
        r[i] = b;
      } else if (!get<IsSigned>(v.asList()[i], r[i])) {
        return false;
      }
    }
    out = std::move(r);
  } else {
    static_assert(!sizeof(T), "no binding type for this ABI value");
  }
  return true;
}

template <class T>
void reset(T& x) {
  if constexpr (IsSignedRef<T>::value) {
    x.ref = {};
  } else {
    x = T{};
  }
}

template <class... T>
std::vector<abi::Value> args(const T&... x) {
  return {put(x)...};
}

// Accepted values of one indexed input of an event, as the contract layer takes them.
template <class T>
std::vector<abi::Value> rule(const std::vector<T>& xs) {
  std::vector<abi::Value> r;
  r.reserve(xs.size());
  for (auto& x : xs) r.push_back(put(x));
  return r;
}
template <class T>
std::vector<abi::Value> rule(Signed<const std::vector<T>> xs) {
  std::vector<abi::Value> r;
  for (auto& x : xs.ref) r.push_back(put<true>(x));
  return r;
}

// Assigns decoded values to outputs in order; on any mismatch every output is reset to its zero value.
template <class... Out>
std::optional<Error> assign(std::string_view what, const std::vector<abi::Value>& vals, Out&&... out) {
  if (vals.size() != sizeof...(Out)) {
    (reset(out), ...);
    return Error("abi: " + std::string(what) + ": expected " + std::to_string(sizeof...(Out)) + " values, got " +
                 std::to_string(vals.size()));
  }
  size_t i = 0;
  bool ok = (get(vals[i++], out) && ...);
  if (!ok) {
    (reset(out), ...);
    return Error("abi: cannot unmarshal " + std::string(what) + " output " + std::to_string(i - 1));
  }
  return std::nullopt;
}

// A view call: the outputs are filled on success and stay at their zero values otherwise.
template <class... Out>
std::optional<Error> call(const BoundContract& c, const CallOpts* opts, std::string_view method,
                          const std::vector<abi::Value>& in, Out&&... out) {
  auto r = c.call(opts, method, in);
  if (!r) return r.error();
  return assign(method, *r, std::forward<Out>(out)...);
}

// Decodes a log as the named event into record fields (in ABI order).
template <class... Field>
Result<void> decodeLog(const BoundContract& c, std::string_view event, const Log& log, Field&&... field) {
  auto r = c.unpackLog(event, log);
  if (!r) return std::unexpected(r.error());
  if (auto e = assign(event, *r, std::forward<Field>(field)...)) return std::unexpected(*e);
  return {};
}

// The bound contract over the backend's three faces, with the shared parse of the ABI text (a text of the
// generated bindings, of static storage duration).
inline Result<std::shared_ptr<BoundContract>> bindContract(std::string_view abiJson, const Address& address,
                                                           std::shared_ptr<ContractCaller> caller,
                                                           std::shared_ptr<ContractTransactor> transactor,
                                                           std::shared_ptr<ContractFilterer> filterer) {
  auto parsed = staticABI(abiJson);
  if (!parsed) return std::unexpected(parsed.error());
  return std::make_shared<BoundContract>(address, std::move(*parsed), std::move(caller), std::move(transactor),
                                         std::move(filterer));
}

template <class Binding>
Result<Binding> bindNew(std::string_view abiJson, const Address& address, std::shared_ptr<ContractBackend> backend) {
  auto c = bindContract(abiJson, address, backend, backend, backend);
  if (!c) return std::unexpected(c.error());
  return Binding(*c);
}

template <class Binding>
Result<Deployment<Binding>> deploy(std::string_view abiJson, std::string_view bin, const TransactOpts& opts,
                                   std::shared_ptr<ContractBackend> backend, const std::vector<abi::Value>& in) {
  auto parsed = abi::parseJSON(abiJson);
  if (!parsed) return std::unexpected(parsed.error());
  auto code = fromHex0x(bin);
  if (!code) return fail("invalid creation code");
  auto d = deployContract(opts, *parsed, *code, std::move(backend), in);
  if (!d) return std::unexpected(d.error());
  return Deployment<Binding>{d->address, std::move(d->tx), Binding(d->contract)};
}

template <class Record>
Result<std::unique_ptr<EventIterator<Record>>> filter(const std::shared_ptr<BoundContract>& c, const FilterOpts* opts,
                                                      const char* event, std::vector<std::vector<abi::Value>> query,
                                                      Result<void> (*decode)(const BoundContract&, Record&, const Log&)) {
  return filterEvents<Record>(c, opts, event, query, [c, decode](Record& r, const Log& l) { return decode(*c, r, l); });
}

template <class Record>
Result<std::shared_ptr<event::Subscription>> watch(const std::shared_ptr<BoundContract>& c, const WatchOpts* opts,
                                                   const char* event, std::shared_ptr<event::Chan<Record>> sink,
                                                   std::vector<std::vector<abi::Value>> query,
                                                   Result<void> (*decode)(const BoundContract&, Record&, const Log&)) {
  // The producer may outlive the binding: it keeps the bound contract alive.
  return watchEvents<Record>(c, opts, event, query, std::move(sink),
                             [c, decode](Record& r, const Log& l) { return decode(*c, r, l); });
}

template <class Record>
Result<Record> parse(const BoundContract& c, const Log& log,
                     Result<void> (*decode)(const BoundContract&, Record&, const Log&)) {
  Record r{};
  if (auto ok = decode(c, r, log); !ok) return std::unexpected(ok.error());
  return r;  // Raw stays empty
}

}  // namespace gen
}  // namespace eth::bind

// Per-request values: typed slots that layers attach to a request (the
// authenticated identity, the leased store, ...) and later layers read back.
//
//   // Once, at namespace scope in the module that owns the value:
//   inline const vn::http::Key<Identity> kIdentityKey("identity");
//   ...
//   request.SetValue(kIdentityKey, Identity{...});
//   if (const Identity* id = request.Value(kIdentityKey)) ...
//
// A key is identified by its address, so two keys never collide even when
// they share a name or a type, and a value is only ever read back with the
// type it was stored with. Keys must outlive every request that uses them
// (define them as namespace-scope constants).
//
// Thread-safety: a Values is one thread at a time, like its Request; keys are
// immutable.
#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

namespace vn::http {

template <class T>
class Key {
 public:
  // `name` is for debugging only; it does not take part in look-ups.
  explicit constexpr Key(std::string_view name) : name_(name) {}
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;

  std::string_view Name() const { return name_; }

 private:
  std::string_view name_;
};

class Values {
 public:
  Values() = default;

  // Stores `value` under `key`, replacing any earlier value.
  template <class T>
  void Set(const Key<T>& key, T value) {
    std::shared_ptr<void> held = std::make_shared<T>(std::move(value));
    for (auto& [k, v] : slots_) {
      if (k == &key) {
        v = std::move(held);
        return;
      }
    }
    slots_.emplace_back(&key, std::move(held));
  }

  // The value stored under `key`, or nullptr when none. The pointer is valid
  // until the value is replaced or the Values goes away.
  template <class T>
  const T* Get(const Key<T>& key) const {
    for (const auto& [k, v] : slots_) {
      if (k == &key) return static_cast<const T*>(v.get());
    }
    return nullptr;
  }

  // As Get, for changing the value in place (a value whose state moves
  // during the request, such as a lease given back and taken again).
  template <class T>
  T* GetMutable(const Key<T>& key) {
    // Values are stored as non-const objects (Set), so changing one is sound.
    return const_cast<T*>(std::as_const(*this).Get(key));
  }

  // Removes the value under `key`; a no-op when none.
  // Gives back the room kept for more values, for a request that is kept
  // long and will gain few (a waiting one).
  void ShrinkToFit() { slots_.shrink_to_fit(); }

  template <class T>
  void Erase(const Key<T>& key) {
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if (it->first == &key) {
        slots_.erase(it);
        return;
      }
    }
  }

 private:
  // Few values per request: a flat list beats a map. The key's address is
  // its identity; the Key<T> type of the accessor fixes the value's type.
  std::vector<std::pair<const void*, std::shared_ptr<void>>> slots_;
};

}  // namespace vn::http

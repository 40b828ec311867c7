#pragma once
// Type-keyed registry of the application's managed state: one instance per
// type, registered once, borrowed by commands for the length of a call.
// Thread-safe; instances live until the registry is destroyed.

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace torvex::platform::shell {

class ManagedState {
 public:
  /// Registers `value` as the instance of T. Returns false (and keeps the
  /// first) when T is already managed.
  template <typename T>
  bool manage(std::shared_ptr<T> value) {
    return insert(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }

  /// The instance of T, or nullptr when T is not managed yet.
  template <typename T>
  T* state() const {
    return static_cast<T*>(lookup(std::type_index(typeid(T))));
  }

 private:
  bool insert(std::type_index type, std::shared_ptr<void> value);
  void* lookup(std::type_index type) const;

  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace torvex::platform::shell

// NoDestructor<T>: a function-local static that is made on first use and
// never destroyed, for objects that threads still use while the process
// exits (the logger, the default registry): a destructor run by exit()
// would free them under those threads' feet.
//
//   Logger& TheLogger() {
//     static NoDestructor<Logger> logger;
//     return *logger;
//   }
#pragma once

#include <new>
#include <utility>

namespace platform {

template <class T>
class NoDestructor {
 public:
  template <class... Args>
  explicit NoDestructor(Args&&... args) {
    ::new (static_cast<void*>(storage_)) T(std::forward<Args>(args)...);
  }
  // Left undone on purpose; see above.
  ~NoDestructor() = default;
  NoDestructor(const NoDestructor&) = delete;
  NoDestructor& operator=(const NoDestructor&) = delete;

  T* get() { return std::launder(reinterpret_cast<T*>(storage_)); }
  const T* get() const { return std::launder(reinterpret_cast<const T*>(storage_)); }
  T& operator*() { return *get(); }
  const T& operator*() const { return *get(); }
  T* operator->() { return get(); }
  const T* operator->() const { return get(); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace platform

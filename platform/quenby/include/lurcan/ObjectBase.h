// Reference-counted object base over a GObject handle, and its smart pointer.
// An object with a handle counts its references on the handle and is deleted
// when the handle finalizes; an object without one counts them itself.
#pragma once

#include <glib-object.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace Lurcan {

class ObjectBase {
 public:
  typedef GObject CType;

  class IllegalCast : public std::logic_error {
   public:
    IllegalCast() : std::logic_error("ObjectBase::IllegalCast") {}
  };

  virtual ~ObjectBase();

  // Binds this wrapper to a GObject handle (which then carries the count).
  virtual void update_handle(GObject* handle);

  GObject* gobj() const { return handle_; }
  void reference() const;
  void unreference() const;
  int ref_count() const;

  // The wrapper bound to a handle, or null. Call under wrapper_lock().
  static ObjectBase* wrapper_of(GObject* handle);
  static std::recursive_mutex& wrapper_lock();

 protected:
  ObjectBase() = default;
  ObjectBase(const ObjectBase&) = delete;
  ObjectBase& operator=(const ObjectBase&) = delete;

 private:
  static void on_handle_finalized(gpointer wrapper);

  GObject* handle_ = nullptr;
  mutable std::atomic<int> own_refs_{1};
};

template <class T>
class RefPtr {
 public:
  typedef typename T::CType CType;

  RefPtr() noexcept = default;
  // Takes over the reference the caller holds (a new object's first one).
  RefPtr(T* object) noexcept : p_(object) {}
  RefPtr(const RefPtr& other) noexcept : p_(other.p_) {
    if (p_) p_->reference();
  }
  template <class U>
  RefPtr(const RefPtr<U>& other) noexcept : p_(other.operator->()) {
    if (p_) p_->reference();
  }
  ~RefPtr() {
    if (p_) p_->unreference();
  }

  RefPtr& operator=(const RefPtr& other) {
    RefPtr copy(other);
    swap(copy);
    return *this;
  }
  RefPtr& operator=(T* object) {
    RefPtr adopted(object);
    swap(adopted);
    return *this;
  }
  void reset(T* object = nullptr) { *this = object; }

  bool operator==(const RefPtr& other) const { return p_ == other.p_; }
  bool operator!=(const RefPtr& other) const { return p_ != other.p_; }
  bool operator<(const RefPtr& other) const { return p_ < other.p_; }
  T* operator->() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  bool is_null() const { return !p_ || !p_->gobj(); }
  int get_refcount() const { return p_ ? p_->ref_count() : 0; }
  CType* c_handle() const { return p_ ? reinterpret_cast<CType*>(p_->gobj()) : nullptr; }
  CType* ref_c_handle() const {
    CType* handle = c_handle();
    if (handle) g_object_ref(handle);
    return handle;
  }

  static RefPtr from_handle(CType* handle) {
    if (!handle) return RefPtr();
    std::lock_guard<std::recursive_mutex> lock(ObjectBase::wrapper_lock());
    return from_objectbase(ObjectBase::wrapper_of(reinterpret_cast<GObject*>(handle)));
  }
  static RefPtr from_objectbase(ObjectBase* object) {
    if (!object) return RefPtr();
    T* typed = dynamic_cast<T*>(object);
    if (!typed) throw ObjectBase::IllegalCast();
    typed->reference();
    return RefPtr(typed);
  }

  void swap(RefPtr& other) noexcept { std::swap(p_, other.p_); }

 private:
  T* p_ = nullptr;
};

}  // namespace Lurcan

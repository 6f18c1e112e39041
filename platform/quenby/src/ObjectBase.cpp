/*
 * Ties a C++ object to a GObject handle so that the two share one reference count. While a handle
 * is bound, reference and unreference act on it, and its finalization deletes the C++ object
 * through the qdata destroy callback; without a handle the object's own counter decides. Binding
 * and unbinding are done under one process-wide recursive lock.
 */
#include "lurcan/ObjectBase.h"

namespace Lurcan {

namespace {
GQuark wrapperQuark() {
  static GQuark quark = g_quark_from_static_string("wqxbase_wrapper_quark");
  return quark;
}
}  // namespace

std::recursive_mutex& ObjectBase::wrapper_lock() {
  static std::recursive_mutex lock;
  return lock;
}

ObjectBase::~ObjectBase() {
  if (handle_) {
    // Deleted while the handle lives on: unbind, so that the handle's
    // finalization does not delete this object a second time.
    std::lock_guard<std::recursive_mutex> lock(wrapper_lock());
    g_object_steal_qdata(handle_, wrapperQuark());
    handle_ = nullptr;
  }
}

void ObjectBase::update_handle(GObject* handle) {
  std::lock_guard<std::recursive_mutex> lock(wrapper_lock());
  if (handle_ == handle) return;
  if (handle_) g_object_steal_qdata(handle_, wrapperQuark());
  handle_ = handle;
  if (handle_) g_object_set_qdata_full(handle_, wrapperQuark(), this, on_handle_finalized);
}

void ObjectBase::on_handle_finalized(gpointer wrapper) {
  ObjectBase* object = static_cast<ObjectBase*>(wrapper);
  // Cleared before the delete, so the destructor skips its unbinding and does not touch a handle
  // that is being finalized.
  object->handle_ = nullptr;
  delete object;
}

ObjectBase* ObjectBase::wrapper_of(GObject* handle) {
  return handle ? static_cast<ObjectBase*>(g_object_get_qdata(handle, wrapperQuark())) : nullptr;
}

void ObjectBase::reference() const {
  if (handle_) g_object_ref(handle_);
  else own_refs_.fetch_add(1, std::memory_order_relaxed);
}

void ObjectBase::unreference() const {
  if (handle_) {
    g_object_unref(handle_);
    return;
  }
  // fetch_sub returns the old value, so 1 marks the caller that dropped the last reference.
  if (own_refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

int ObjectBase::ref_count() const {
  if (handle_) return static_cast<int>(g_atomic_int_get(&handle_->ref_count));
  return own_refs_.load(std::memory_order_relaxed);
}

}  // namespace Lurcan

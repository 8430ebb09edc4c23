// The contact-book and call-history functions: each fills its arguments from
// the JavaScript values and makes one call into ContactManager or
// CdrManager; the outcome arrives as that service's events.
#include "addon/js_store.h"

#include <vector>

#include "store/cdr_manager.h"
#include "store/contact_manager.h"

namespace addon {

namespace {

store::ContactManager& contacts() { return store::ContactManager::getInstance(); }

// An object, a function or an array; null is none.
bool isObjectLike(const Napi::Value& v) { return v.IsObject() || v.IsFunction(); }

// Members are read only when the object has them (own or inherited) with the
// expected type; a getter that throws leaves its exception pending and the
// member at its default.
void readString(Napi::Object o, const char* key, std::string* out) {
  if (!o.Has(key)) return;
  Napi::Value v = o.Get(key);
  if (v.IsString()) *out = v.As<Napi::String>().Utf8Value();
}
void readBool(Napi::Object o, const char* key, bool* out) {
  if (!o.Has(key)) return;
  Napi::Value v = o.Get(key);
  if (v.IsBoolean()) *out = v.As<Napi::Boolean>().Value();
}
void readInt32(Napi::Object o, const char* key, int32_t* out) {
  if (!o.Has(key)) return;
  Napi::Value v = o.Get(key);
  if (v.IsNumber()) *out = v.As<Napi::Number>().Int32Value();
}
void readInt64(Napi::Object o, const char* key, int64_t* out) {
  if (!o.Has(key)) return;
  Napi::Value v = o.Get(key);
  if (v.IsNumber()) *out = v.As<Napi::Number>().Int64Value();
}

// A number first argument as a 64-bit id; 0 otherwise.
int64_t idArgument(const Napi::CallbackInfo& info) {
  return info.Length() > 0 && info[0].IsNumber() ? info[0].As<Napi::Number>().Int64Value() : 0;
}

}  // namespace

Napi::Value JS_loadContacts(const Napi::CallbackInfo& info) {
  contacts().loadContacts();
  return info.Env().Undefined();
}

Napi::Value JS_createContact(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !isObjectLike(info[0])) return env.Undefined();
  Napi::Object o = info[0].As<Napi::Object>();
  store::Contact c;
  readString(o, "name", &c.name);
  readString(o, "number", &c.number);
  readString(o, "department", &c.department);
  readString(o, "contactType", &c.contactType);
  readBool(o, "isDss", &c.isDss);
  readBool(o, "isFavorite", &c.isFavorite);
  readInt32(o, "vipLevel", &c.vipLevel);
  // A getter that threw: no half-read contact is stored.
  if (env.IsExceptionPending()) return env.Undefined();
  contacts().createContact(c);
  return env.Undefined();
}

Napi::Value JS_updateContact(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !isObjectLike(info[0])) return env.Undefined();
  Napi::Object o = info[0].As<Napi::Object>();
  store::Contact c;
  readInt64(o, "id", &c.id);
  readString(o, "name", &c.name);
  readString(o, "number", &c.number);
  readString(o, "department", &c.department);
  if (env.IsExceptionPending()) return env.Undefined();
  contacts().updateContact(c);
  return env.Undefined();
}

Napi::Value JS_deleteContact(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  int64_t id = idArgument(info);
  if (info.Length() > 0 && !info[0].IsNumber() && isObjectLike(info[0])) readInt64(info[0].As<Napi::Object>(), "id", &id);
  if (env.IsExceptionPending()) return env.Undefined();
  contacts().deleteContact(id);
  return env.Undefined();
}

Napi::Value JS_toggleFavorite(const Napi::CallbackInfo& info) {
  contacts().toggleFavorite(idArgument(info));
  return info.Env().Undefined();
}

Napi::Value JS_setVipLevel(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  int64_t id = 0;
  int32_t level = 0;
  if (info.Length() > 0 && isObjectLike(info[0])) {
    Napi::Object o = info[0].As<Napi::Object>();
    readInt64(o, "id", &id);
    readInt32(o, "level", &level);
    if (env.IsExceptionPending()) return env.Undefined();
  }
  contacts().setVipLevel(id, level);
  return env.Undefined();
}

Napi::Value JS_toggleDss(const Napi::CallbackInfo& info) {
  contacts().toggleDss(idArgument(info));
  return info.Env().Undefined();
}

Napi::Value JS_syncServerContacts(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (info.Length() < 1 || !info[0].IsArray()) return env.Undefined();
  Napi::Array list = info[0].As<Napi::Array>();
  std::vector<store::Contact> directory;
  // The length is read anew before each element: a getter may change it.
  for (uint32_t i = 0; i < list.Length(); ++i) {
    Napi::Value element = list.Get(i);
    if (env.IsExceptionPending()) return env.Undefined();
    if (!isObjectLike(element)) continue;
    Napi::Object o = element.As<Napi::Object>();
    store::Contact c;
    readString(o, "name", &c.name);
    readString(o, "number", &c.number);
    readString(o, "extension", &c.number);
    readString(o, "department", &c.department);
    if (env.IsExceptionPending()) return env.Undefined();
    directory.push_back(std::move(c));
  }
  contacts().syncServerContacts(directory);
  return env.Undefined();
}

Napi::Value JS_loadCDR(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::string direction, search;
  int32_t limit = 100;
  int32_t offset = 0;
  if (info.Length() > 0 && isObjectLike(info[0])) {
    Napi::Object o = info[0].As<Napi::Object>();
    readString(o, "direction", &direction);
    readString(o, "search", &search);
    readInt32(o, "limit", &limit);
    readInt32(o, "offset", &offset);
    if (env.IsExceptionPending()) return env.Undefined();
  }
  store::CdrManager::getInstance().loadCDR(direction, search, limit, offset);
  return env.Undefined();
}

Napi::Value JS_clearCDR(const Napi::CallbackInfo& info) {
  store::CdrManager::getInstance().clearCDR();
  return info.Env().Undefined();
}

}  // namespace addon

// The contact-book and call-history functions, and handleGuiMessage.
// JavaScript thread only; a value is used only when it has the expected
// JavaScript type, otherwise its default applies. Results arrive as events.
#pragma once

#include <napi.h>

namespace addon {

// js_store.cpp
Napi::Value JS_loadContacts(const Napi::CallbackInfo& info);
Napi::Value JS_createContact(const Napi::CallbackInfo& info);
Napi::Value JS_updateContact(const Napi::CallbackInfo& info);
Napi::Value JS_deleteContact(const Napi::CallbackInfo& info);
Napi::Value JS_toggleFavorite(const Napi::CallbackInfo& info);
Napi::Value JS_setVipLevel(const Napi::CallbackInfo& info);
Napi::Value JS_toggleDss(const Napi::CallbackInfo& info);
Napi::Value JS_syncServerContacts(const Napi::CallbackInfo& info);
Napi::Value JS_loadCDR(const Napi::CallbackInfo& info);
Napi::Value JS_clearCDR(const Napi::CallbackInfo& info);

// js_gui_message.cpp
Napi::Value JS_handleGuiMessage(const Napi::CallbackInfo& info);

}  // namespace addon

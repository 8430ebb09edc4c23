// Reads the SIP core's settings record from a JavaScript object (the
// initialize() configuration and the registerAccount() parameters). Never
// fails: a key that is absent or of another JavaScript type keeps its default.
// JavaScript thread only.
#pragma once

#include <napi.h>

#include <string>

#include "common/sip_config.h"

namespace addon {

class ConfigReader {
 public:
  explicit ConfigReader(Napi::Object object) : object_(object) {}

  // A number, converted to 32 bits (fraction dropped, not finite → 0, beyond
  // the range → low 32 bits); otherwise the default.
  int getInt(const char* key, int def) const;
  // A Boolean; numbers, strings and null are not converted.
  bool getBool(const char* key, bool def) const;
  // A string, as UTF-8; numbers are not converted.
  std::string getString(const char* key, const std::string& def) const;

  bool isNumber(const char* key) const { return get(key).IsNumber(); }
  bool isBool(const char* key) const { return get(key).IsBoolean(); }
  bool isString(const char* key) const { return get(key).IsString(); }
  // The value (own or inherited property); undefined when absent.
  Napi::Value get(const char* key) const;

 private:
  Napi::Object object_;
};

common::SipConfig parseSipConfig(Napi::Object config);

}  // namespace addon

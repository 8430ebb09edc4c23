// One contact of the per-user contact book, as it travels between the store,
// the contact book service and the presence code. A plain value.
#pragma once

#include <cstdint>
#include <string>

namespace store {

struct Contact {
  int64_t id = 0;  // row id; 0 means "no contact"
  std::string name;
  std::string number;  // the extension column, or the number column when that is empty
  std::string department;
  std::string contactType;  // "PDC" (personal) or "GDC" (from the exchange's directory)
  std::string directoryUser;
  bool isDss = false;  // busy-lamp key
  bool isFavorite = false;
  bool isVIP = false;  // derived on reading: vipLevel > 0
  int32_t vipLevel = 0;
  std::string dssStatus = "unknown";
};

}  // namespace store

// The contact book as the pages see it: runs the store's contact operations
// for the current user and reports every result as an event; nothing is
// returned to JavaScript.
//
// Threads: the JavaScript thread; dssContacts also on a SIP stack thread
// (busy-lamp subscription after a registration). No state and no lock of its
// own: the store lock orders the database work, and the emitter is
// thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/contact.h"

namespace store {

class ContactManager {
 public:
  static ContactManager& getInstance();

  void loadContacts();                      // "contacts-loaded"
  void createContact(const Contact& contact);  // "contact-created" or "contacts-error"
  void updateContact(const Contact& contact);  // "contact-updated", or nothing
  void deleteContact(int64_t id);           // "contact-deleted" or "contacts-error"
  void toggleFavorite(int64_t id);          // "contact-favorite-toggled", or nothing
  void toggleDss(int64_t id);               // "contact-dss-toggled", or nothing
  void setVipLevel(int64_t id, int32_t level);  // "contact-vip-set", or nothing
  // Merges the exchange's directory, then emits the whole list.
  void syncServerContacts(const std::vector<Contact>& contacts);

  std::vector<Contact> dssContacts();
  Contact contactByExtension(const std::string& extension);

  static std::string contactToJson(const Contact& contact);
  static std::string contactsToJson(const std::vector<Contact>& contacts);

 private:
  ContactManager() = default;
};

}  // namespace store

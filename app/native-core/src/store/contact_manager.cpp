/*
 * Passes each contact request to the DatabaseManager and turns the answer into an event with a
 * JSON payload. The store answers a write with the row as read back, and an id of 0 means that
 * there is no such row or that the write failed; that id decides which event goes out, if one
 * does. Payloads are built from the stored row, not from the request, so listeners see what the
 * database now holds. The two lookups at the end return their result to the caller and emit
 * nothing.
 */
#include "store/contact_manager.h"

#include "common/event_system.h"
#include "common/json_builder.h"
#include "common/logger.h"
#include "store/database_manager.h"

namespace store {

namespace {
constexpr const char* kComponent = "ContactManager";

void emit(const char* name, const common::JsonBuilder& data) { common::EventSystem::getInstance().emit(name, data); }
}  // namespace

ContactManager& ContactManager::getInstance() {
  static ContactManager instance;
  return instance;
}

// The id is a number here, whereas the events that carry only a "contactId" send it as text. A
// listener that compares the two has to convert one of them.
std::string ContactManager::contactToJson(const Contact& c) {
  common::JsonBuilder json;
  json.set("id", c.id)
      .set("name", c.name)
      .set("number", c.number)
      .set("department", c.department)
      .set("contactType", c.contactType)
      .set("directoryUser", c.directoryUser)
      .set("isDSS", c.isDss)
      .set("isFavorite", c.isFavorite)
      .set("isVIP", c.isVIP)
      .set("vipLevel", c.vipLevel)
      .set("dssStatus", c.dssStatus);
  return json.build();
}

std::string ContactManager::contactsToJson(const std::vector<Contact>& contacts) {
  std::vector<std::string> items;
  items.reserve(contacts.size());
  for (const Contact& c : contacts) items.push_back(contactToJson(c));
  return common::arrayToJson(items);
}

void ContactManager::loadContacts() {
  // A failed load also gives an empty list, so the event then goes out with count 0.
  const std::vector<Contact> contacts = DatabaseManager::getInstance().loadContacts();
  const auto count = static_cast<int32_t>(contacts.size());
  common::Logger::getInstance().info(kComponent, "Emitting contacts-loaded (" + std::to_string(count) + " contacts)");
  // contactsToJson returns finished JSON text, so it is added with setRaw, while plain values go
  // through set.
  emit("contacts-loaded", common::JsonBuilder().setRaw("contacts", contactsToJson(contacts)).set("count", count));
}

void ContactManager::createContact(const Contact& contact) {
  const Contact stored = DatabaseManager::getInstance().createContact(contact);
  auto& log = common::Logger::getInstance();
  // The stored row is sent rather than the argument, because only the row has the new id and the
  // values the store filled in.
  if (stored.id != 0) {
    log.info(kComponent, "Contact created: id=" + std::to_string(stored.id) + " name=" + stored.name);
    emit("contact-created", common::JsonBuilder().setRaw("contact", contactToJson(stored)));
  } else {
    log.error(kComponent, "Failed to create contact: " + contact.name);
    emit("contacts-error", common::JsonBuilder().set("message", "Failed to create contact"));
  }
}

void ContactManager::updateContact(const Contact& contact) {
  const Contact stored = DatabaseManager::getInstance().updateContact(contact);
  auto& log = common::Logger::getInstance();
  if (stored.id != 0) {
    log.info(kComponent, "Contact updated: id=" + std::to_string(stored.id));
    emit("contact-updated", common::JsonBuilder().setRaw("contact", contactToJson(stored)));
  } else {
    log.error(kComponent, "Failed to update contact: id=" + std::to_string(contact.id));
  }
}

void ContactManager::deleteContact(int64_t id) {
  auto& log = common::Logger::getInstance();
  const std::string idText = std::to_string(id);
  // False covers a failed delete as well as an id that matched no deletable row; both are reported
  // with the same message.
  if (DatabaseManager::getInstance().deleteContact(id)) {
    log.info(kComponent, "Contact deleted: id=" + idText);
    emit("contact-deleted", common::JsonBuilder().set("contactId", idText));
  } else {
    log.error(kComponent, "Failed to delete contact: id=" + idText);
    emit("contacts-error", common::JsonBuilder().set("message", "Contact not found: " + idText));
  }
}

void ContactManager::toggleFavorite(int64_t id) {
  const Contact c = DatabaseManager::getInstance().toggleFavorite(id);
  // An unknown id or another user's contact is not found by the read-back, which gives id 0 and so
  // no event.
  if (c.id == 0) return;
  emit("contact-favorite-toggled",
       common::JsonBuilder().set("contactId", std::to_string(c.id)).set("isFavorite", c.isFavorite));
}

void ContactManager::toggleDss(int64_t id) {
  const Contact c = DatabaseManager::getInstance().toggleDss(id);
  if (c.id == 0) return;
  emit("contact-dss-toggled", common::JsonBuilder().setRaw("contact", contactToJson(c)));
}

void ContactManager::setVipLevel(int64_t id, int32_t level) {
  // The store limits the level to 0 to 10, so a request for 15 is reported as 10.
  const Contact c = DatabaseManager::getInstance().setVipLevel(id, level);
  if (c.id == 0) return;
  emit("contact-vip-set", common::JsonBuilder()
                              .set("contactId", std::to_string(c.id))
                              .set("isVIP", c.isVIP)
                              .set("vipLevel", c.vipLevel));
}

void ContactManager::syncServerContacts(const std::vector<Contact>& contacts) {
  DatabaseManager::getInstance().syncServerContacts(contacts);
  // The sync returns no result, so the list is reloaded and sent in either case; after a failed
  // sync it shows the contacts as they were.
  loadContacts();
}

std::vector<Contact> ContactManager::dssContacts() { return DatabaseManager::getInstance().dssContacts(); }

Contact ContactManager::contactByExtension(const std::string& extension) {
  return DatabaseManager::getInstance().contactByExtension(extension);
}

}  // namespace store

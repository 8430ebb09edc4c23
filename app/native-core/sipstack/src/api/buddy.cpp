// Buddy: argument checks and one call into the stack core each.
#include "sipstack/buddy.h"

#include "core/stack.h"
#include "sipstack/account.h"

namespace sipstack {

namespace {
core::Stack& stackOrThrow(const char* op) {
  core::Stack* s = core::Stack::current();
  if (!s) throw Error(kEInvalidOp, op, statusName(kEInvalidOp) + ": the stack has not been created");
  return *s;
}
}  // namespace

Buddy::Buddy() = default;

Buddy::~Buddy() { shutdown(); }

void Buddy::create(Account& acc, const BuddyConfig& cfg) {
  const char* op = "Buddy::create()";
  if (id_ >= 0) throw Error(kEInvalidOp, op, statusName(kEInvalidOp) + ": the buddy exists already");
  if (!acc.isValid()) throw Error(kEInvalidOp, op, statusName(kEInvalidOp) + ": the account does not exist");
  stackOrThrow(op).buddyAdd(acc.getId(), cfg, this, id_);
}

bool Buddy::isValid() const { return id_ >= 0; }

BuddyInfo Buddy::getInfo() const {
  const char* op = "Buddy::getInfo()";
  if (id_ < 0) throw Error(kEInvalidOp, op, statusName(kEInvalidOp) + ": the buddy does not exist");
  return stackOrThrow(op).buddyInfo(id_);
}

void Buddy::subscribePresence(bool subscribe) {
  const char* op = "Buddy::subscribePresence()";
  if (id_ < 0) throw Error(kEInvalidOp, op, statusName(kEInvalidOp) + ": the buddy does not exist");
  stackOrThrow(op).buddySubscribe(id_, subscribe);
}

void Buddy::updatePresence() {
  const char* op = "Buddy::updatePresence()";
  if (id_ < 0) throw Error(kEInvalidOp, op, statusName(kEInvalidOp) + ": the buddy does not exist");
  stackOrThrow(op).buddyRefresh(id_);
}

void Buddy::shutdown() {
  if (id_ < 0) return;
  int id = id_;
  id_ = -1;
  core::Stack* s = core::Stack::current();
  if (s) s->buddyRemove(id, this);
}

}  // namespace sipstack

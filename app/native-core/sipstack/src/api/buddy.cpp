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
  // One object stands for one buddy at a time: shutdown() has to put id_ back to -1 before
  // create() is accepted again.
  if (id_.load() >= 0) throw Error(kEInvalidOp, op, statusName(kEInvalidOp) + ": the buddy exists already");
  // weak_from_this() is expired while no std::shared_ptr owns the object, so a buddy on the stack,
  // or one still in its constructor, is refused here.
  if (weak_from_this().expired())
    throw Error(kEInvalidOp, op, statusName(kEInvalidOp) + ": a buddy is owned through std::shared_ptr");
  if (!acc.isValid()) throw Error(kEInvalidOp, op, statusName(kEInvalidOp) + ": the account does not exist");
  // Nothing here assigns id_ afterwards; the new id can only arrive through the member handed to
  // buddyAdd.
  stackOrThrow(op).buddyAdd(acc.getId(), cfg, this, id_);
}

bool Buddy::isValid() const { return id_.load() >= 0; }

BuddyInfo Buddy::getInfo() const {
  const char* op = "Buddy::getInfo()";
  // Read once, so the check and the stack call use the same id even if shutdown() resets the
  // member in between.
  const int id = id_.load();
  if (id < 0) throw Error(kEInvalidOp, op, statusName(kEInvalidOp) + ": the buddy does not exist");
  return stackOrThrow(op).buddyInfo(id);
}

void Buddy::subscribePresence(bool subscribe) {
  const char* op = "Buddy::subscribePresence()";
  const int id = id_.load();
  if (id < 0) throw Error(kEInvalidOp, op, statusName(kEInvalidOp) + ": the buddy does not exist");
  stackOrThrow(op).buddySubscribe(id, subscribe);
}

void Buddy::updatePresence() {
  const char* op = "Buddy::updatePresence()";
  const int id = id_.load();
  if (id < 0) throw Error(kEInvalidOp, op, statusName(kEInvalidOp) + ": the buddy does not exist");
  stackOrThrow(op).buddyRefresh(id);
}

void Buddy::shutdown() {
  // The exchange takes the id and leaves -1 in one atomic step. If two threads shut down together,
  // one gets the id and removes the buddy, the other gets -1 and returns; the destructor after an
  // explicit shutdown() does nothing in the same way.
  const int id = id_.exchange(-1);
  if (id < 0) return;
  core::Stack* s = core::Stack::current();
  if (s) s->buddyRemove(id, this);
}

}  // namespace sipstack

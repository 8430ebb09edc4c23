// Account: argument checks and one call into the stack core each.
#include "sipstack/account.h"

#include "core/stack.h"

namespace sipstack {

namespace {
core::Stack& stackOrThrow(const char* op) {
  core::Stack* s = core::Stack::current();
  if (!s) throw Error(kEInvalidOp, op, statusName(kEInvalidOp) + ": the stack has not been created");
  return *s;
}
}  // namespace

Account::Account() = default;

Account::~Account() {
  try {
    shutdown();
  } catch (...) {
  }
}

void Account::create(const AccountConfig& cfg, bool makeDefault) {
  (void)makeDefault;
  const char* op = "Account::create()";
  if (id_ >= 0) throw Error(kEInvalidOp, op, statusName(kEInvalidOp) + ": the account exists already");
  // The stack sets id_ before the REGISTER goes out: its outcome may reach
  // onRegState (which may call getInfo) before accountAdd returns.
  stackOrThrow(op).accountAdd(cfg, this, id_);
}

void Account::checkConfig(const AccountConfig& cfg) { core::checkAccountConfig(cfg, "Account::create()"); }

void Account::shutdown() {
  if (id_ < 0) return;
  int id = id_;
  id_ = -1;
  core::Stack* s = core::Stack::current();
  if (s) s->accountRemove(id, this);
}

bool Account::isValid() const { return id_ >= 0; }

AccountInfo Account::getInfo() const {
  const char* op = "Account::getInfo()";
  if (id_ < 0) throw Error(kEInvalidOp, op, statusName(kEInvalidOp) + ": the account does not exist");
  return stackOrThrow(op).accountInfo(id_);
}

void Account::setRegistration(bool renew) {
  const char* op = "Account::setRegistration()";
  if (id_ < 0) throw Error(kEInvalidOp, op, statusName(kEInvalidOp) + ": the account does not exist");
  stackOrThrow(op).accountSetRegistration(id_, renew);
}

}  // namespace sipstack

// The signalling half of the SIP stack in one include.
#pragma once

#include "sipstack/account.h"
#include "sipstack/buddy.h"
#include "sipstack/call.h"
#include "sipstack/endpoint.h"
#include "sipstack/error.h"
#include "sipstack/types.h"

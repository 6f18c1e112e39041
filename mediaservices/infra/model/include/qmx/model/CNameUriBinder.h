// The service's REST binding over the generated classes of every module.
#pragma once

#include "qmx/model/gen/RestModel.h"
#include "qmx/service/RestBinding.h"

namespace qmx {

namespace model {
// Every role is bound by a module: nothing falls back.
struct NoFallback {};
}  // namespace model

typedef BasicCNameUriBinder<model::RestModelOver<model::NoFallback>> CNameUriBinder;

}  // namespace qmx

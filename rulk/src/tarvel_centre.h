#pragma once
// The service routers' configuration centre: the five calls bound to the configuration-centre
// SDK (tarvel/tarvel.h), which is linked into librulk.so and exported by none of its names.
#include "rulk/src/service_router.h"

namespace halcor::rulk {

// The SDK-backed centre of the process (never destroyed: the SDK's threads call back into it).
CentreApi& SdkCentre();

}  // namespace halcor::rulk

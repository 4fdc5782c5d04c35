// The clear-images action: the operator picks one repository and some of its
// tags in two dialogs, and the chosen tags are deleted from the registry.
// Names the registry sends that are not valid names are never offered.
#pragma once

#include "common/dialog.h"
#include "registry/registry_client.h"

namespace regops {

void clear_images(const Registry& registry, const Dialogs& dialogs);

}  // namespace regops

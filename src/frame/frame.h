// The module frame: everything an extension module of the package needs
// beyond its own body.
#pragma once

#include "classes.h"
#include "function.h"
#include "lazy_iter.h"
#include "module.h"
#include "names.h"
#include "ref.h"

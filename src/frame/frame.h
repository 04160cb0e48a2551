// The module frame: everything an extension module of the package needs
// beyond its own body.
#pragma once

#include "calls.h"
#include "classes.h"
#include "errors.h"
#include "function.h"
#include "globals.h"
#include "imports.h"
#include "lazy_iter.h"
#include "module.h"
#include "names.h"
#include "ref.h"

// Anchors the family's type information in one object file.
#include "quorb/Exception.h"

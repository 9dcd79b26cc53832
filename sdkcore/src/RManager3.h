// The group registry: group identifier -> CUiGroupIn3.
#pragma once

#include "common/MapRoot.h"

class CRManager3 : public CMapRoot {};

CRManager3& TheRegistry();

#pragma once
// Resource ids shared by the resource script and the code; plain defines so that
// the resource compiler reads them too.

#define IDI_APP_ICON 101

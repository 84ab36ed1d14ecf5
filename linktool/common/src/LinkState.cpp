// The process-wide state of CorvaneLink.
#include "linktool/LinkState.h"

QPointer<QWidget> mainDialogWindow;
int32_t closingFlag = 0;
int32_t enabledServerIndex = -1;
std::atomic<int32_t> networkBusy{0};

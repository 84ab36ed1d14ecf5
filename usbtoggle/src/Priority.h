/*
** UsbToggle answers device notifications at once: at start-up it asks for
** real-time scheduling (round-robin at the top priority) for its thread,
** and failing that for the best nice value it is allowed; without either
** it runs at normal priority. Threads and processes started later do not
** inherit the real-time scheduling.
*/
#ifndef USBTOGGLE_PRIORITY_H
#define USBTOGGLE_PRIORITY_H

namespace usbtoggle {

enum class Priority { RealTime, Raised, Normal };

Priority raisePriority();

}  // namespace usbtoggle

#endif  // USBTOGGLE_PRIORITY_H

/* The frame every loadable function of veilix is built on, in four parts:
 *   messages.h    the message prefix of each function and the texts
 *   arguments.h   argument tables, a row's arguments and results, the SUPER
 *                 check and the result's character set
 *   call_state.h  the per-call state in its two forms and the row steps
 *                 that run it
 *   exports.h     the guards at the host edge and the macros that make a
 *                 function's exports from its row of function_list.h
 * A function's file includes this one and ends with its family's list
 * expanded with VEILIX_DEFINE_FUNCTION.
 */
#ifndef VEILIX_FRAME_H
#define VEILIX_FRAME_H

#include "arguments.h"
#include "call_state.h"
#include "exports.h"
#include "function_list.h"
#include "messages.h"

#endif

// The children a process has before it starts any of its own.
//
// A program that runs itself again with exec keeps its process, and with it
// the children of the image it replaced: their waits (a GLib child watch,
// for one) ended with that image, so nothing in the new image would ever
// reap them once they end, and each would stay a zombie for the program's
// whole life. These are found when the program starts, before it starts or
// waits for any child itself: every child it has at that moment came from
// the image before. Each is held by a pidfd opened while it is an unreaped
// child of this process, so its id names it and no other, and only those
// are waited for: a child the program starts later, and the waits of its
// own code on them, are never touched.
#pragma once

#include <cstddef>

namespace ktl::process {

// Finds the children this process has now and reaps each as it ends, on a
// detached thread that ends with the last of them. Answers how many were
// found (0 at once when there is no child, the usual start). Call once,
// first thing in main, while no thread of the program may start or reap a
// child.
std::size_t reap_inherited_children();

}  // namespace ktl::process

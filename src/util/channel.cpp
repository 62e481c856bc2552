/*
 * Defines the closed-channel error once, outside the template, for every Channel<T>.
 */
#include "util/channel.hpp"

namespace util {
const Error ErrChannelClosed = NewError("channel closed");
}

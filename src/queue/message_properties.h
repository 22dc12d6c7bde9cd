#ifndef TAMBRO_QUEUE_MESSAGE_PROPERTIES_H
#define TAMBRO_QUEUE_MESSAGE_PROPERTIES_H

#include <stddef.h>

namespace tambro {

/* Room in each array of a message-property record; a receive uses five
 * entries, a send two or three. */
inline constexpr size_t MAX_MESSAGE_PROPERTIES = 8;

}  // namespace tambro

#endif  // TAMBRO_QUEUE_MESSAGE_PROPERTIES_H

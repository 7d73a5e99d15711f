// The game protocol's message layer in one include: the datagram header, the handshake
// records, the message ids, the client and server message bodies and the rider and horse
// records.
#pragma once

#include "proto/client_messages.hpp"
#include "proto/datagram.hpp"
#include "proto/handshake.hpp"
#include "proto/message_ids.hpp"
#include "proto/records.hpp"
#include "proto/server_messages.hpp"

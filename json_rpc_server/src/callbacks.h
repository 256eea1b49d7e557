// The engine callbacks: registration and the notifications they send.
#pragma once

#include <zel/zel_kov.h>

// The RegistrationCallback handed to KOV_Create: registers every callback.
void registerForCallbacks(ClientId id);

// The authentication module's entries in the client layer: registration of
// its requests, the process function CADM calls, the login request, and the
// accessors other modules use. Everything runs on the CADM task.
#pragma once

#include <cstdint>

#include "sdk/core/client/wsdk_ids.h"
#include "sdk/gateway/auth/cauth.h"

struct mreg_mod;

// Installs AUTH's entries in the module table (before the environment starts).
void CAUTH_Module_Install();
int32_t CAUTH_Module_Register(const mreg_mod *row);
int32_t CAUTH_Module_Proc(void *message);

// Login request (number 12): 0, or -1 when refused before a request was built
// (the refusal is reported).
int32_t CAUTH_Login_Proc(wsdk_client *client);

CAuthCtx *CAUTH_API_Get_Ctx(wsdk_client *client);
CauthUserInfo *Cauth_API_GetUserInfo(wsdk_client *client);
CauthPlugInInfo *Cauth_API_GetPlugInInfo(wsdk_client *client);
uint32_t Cauth_API_GetLoginType(wsdk_client *client);  // 2 without client or context

// Export macro of libnivexCommon. Everything without it has hidden visibility.
#pragma once

#define NIVEX_API __attribute__((visibility("default")))

#pragma once

// Who sent a command: the sender's process identifier (the one its center announced at the
// hub; it starts with the sender's decimal process id and a '-'), its source name, a ticket
// unique to the command, and a free context text. The center fills the receipt when the
// command is sent; a response carries its command's receipt back as its address.

#include "QuenraDevice/QNDeviceTypes.h"

QN_EXTERN_C_BEGIN

// A receipt with `context` (null: none) and nothing else.
QNReceiptRef QNReceiptCreate(const char* context);

// Each text as the receipt holds it; null when absent.
const char* QNReceiptGetContext(QNReceiptRef receipt);
const char* QNReceiptGetSource(QNReceiptRef receipt);
const char* QNReceiptGetTicket(QNReceiptRef receipt);
const char* QNReceiptGetProcessIdentifier(QNReceiptRef receipt);

// The process id a process identifier starts with; 0 when it starts with none.
int QNProcessIdentifierGetProcessID(const char* processIdentifier);

QN_EXTERN_C_END

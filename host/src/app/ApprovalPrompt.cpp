#include "app/ApprovalPrompt.h"

namespace sk {

std::string ApprovalText(const std::string& device, const std::string& ip) {
    return "Dispositivo: " + device + "\nIP: " + ip + "\n\n¿Permitir acceso remoto?";
}

}  // namespace sk

// The fixed image set of build-and-push: the four images in build order, the
// reference each is pushed under, and the exact Dockerfile text (the builder
// recipe) each is built from. Data only; the texts are byte-exact, blanks
// included.
#pragma once

#include <string>
#include <string_view>

namespace regops {

// One image of the set. The views refer to string literals and own nothing, so copies are cheap; a
// Recipe built over a temporary string would dangle.
struct Recipe {
  // Not part of the pushed reference: image_reference uses only repository.
  std::string_view name;
  std::string_view repository;  // under {host}/corvane/
  // The whole file, from its empty first line to the trailing blanks, which no newline follows.
  std::string_view dockerfile;
};

// A macro rather than a constant, because adjacent literals join at compile time. It ends in a
// Dockerfile comment, so its last \n must stay: without it the RUN line of a recipe would become
// part of that comment and install nothing.
#define REGOPS_PYTHON_BASE                                                              \
  "\n"                                                                                  \
  "FROM python:3.11-slim\n"                                                             \
  "\n"                                                                                  \
  "# Install system dependencies\n"                                                     \
  "RUN apt-get update && apt-get install -y     build-essential     git     "          \
  "openssh-client     && rm -rf /var/lib/apt/lists/*\n"                                 \
  "\n"                                                                                  \
  "# Install Python packages globally (optional, you can also install in venv)\n"

// The order here is the build order. The zabbix-server entry carries its own base instead of the
// shared one.
inline constexpr Recipe kRecipes[] = {
    {"portainer", "builder-portainer",
     REGOPS_PYTHON_BASE
     "RUN pip install --no-cache-dir pyinstaller requests tabulate gitpython "
     "prompt_toolkit paramiko docker hvac rich uuid pyvmomi dotenv\n"
     "\n"
     "WORKDIR /app\n"
     "                "},
    {"proxmox", "builder-proxmox",
     REGOPS_PYTHON_BASE
     "RUN pip install --no-cache-dir pyinstaller     requests tabulate gitpython "
     "prompt_toolkit paramiko docker flake8 pylint black hvac dotenv\n"
     "WORKDIR /app\n"
     "                "},
    {"docker-scripts", "builder-docker-scripts",
     REGOPS_PYTHON_BASE
     "RUN pip install --no-cache-dir pyinstaller requests tabulate gitpython "
     "prompt_toolkit paramiko docker hvac rich dotenv\n"
     "\n"
     "WORKDIR /app\n"
     "\n"
     "                "},
    {"zabbix-server", "zabbix-server-pgsql",
     "\n"
     "FROM zabbix/zabbix-server-pgsql:latest\n"
     "USER root\n"
     "# Install system dependencies\n"
     "RUN apk update && apk add curl\n"
     "\n"
     "USER zabbix\n"
     "\n"
     "                "},
};

#undef REGOPS_PYTHON_BASE

// "{host}/corvane/{repository}:latest"
inline std::string image_reference(std::string_view host, const Recipe& recipe) {
  // The host goes in unchecked, so it must come without a trailing slash. The portainer recipe
  // ends in builder-portainer:latest.
  return std::string(host) + "/corvane/" + std::string(recipe.repository) + ":latest";
}

}  // namespace regops

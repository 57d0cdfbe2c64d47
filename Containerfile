# The service as a container image: a static binary on an empty root, run as uid 65532.
#
#   podman build -t greeter:1.0.0 .        (or docker build)
#   podman run -d -p 8080:80 greeter:1.0.0
#
# It needs no capability: container runtimes open low ports to unprivileged users inside the
# container's network namespace (net.ipv4.ip_unprivileged_port_start=0). BASE is the Debian 12
# image to build on; one that already has g++, cmake, ninja-build and liburing-dev skips the
# download.
ARG BASE=docker.io/library/debian:12

FROM ${BASE} AS build
RUN missing=; \
    for t in g++:g++ cmake:cmake ninja:ninja-build strip:binutils; do \
      command -v "${t%%:*}" >/dev/null || missing="$missing ${t#*:}"; \
    done; \
    [ -f /usr/include/liburing.h ] || missing="$missing liburing-dev"; \
    if [ -n "$missing" ]; then \
      apt-get update && \
      DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing && \
      rm -rf /var/lib/apt/lists/*; \
    fi
WORKDIR /src
COPY . .
# The release preset without the tests (no GoogleTest needed), linked statically, with io_uring
# required: without liburing the configure stops, saying so, rather than build epoll alone.
ARG VERSION=1.0.0
RUN cmake --preset release -DBUILD_TESTING=OFF -DGREETER_IO_URING=ON -DGREETER_STATIC=ON && \
    cmake --build --preset release --target greeter && \
    project=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt) && \
    if [ "$project" != "$VERSION" ]; then \
      echo "VERSION=$VERSION, but the project is $project: the labels would lie" >&2; exit 1; \
    fi && \
    strip --remove-section=.comment -o /greeter build/release/greeter

FROM scratch
ARG VERSION=1.0.0
ARG SOURCE=https://greeter.invalid/greeter
LABEL org.opencontainers.image.title="greeter" \
      org.opencontainers.image.description="Minimal HTTP/1.x greeting service on port 80" \
      org.opencontainers.image.version="${VERSION}" \
      org.opencontainers.image.licenses="MIT" \
      org.opencontainers.image.source="${SOURCE}"
COPY --from=build /greeter /greeter
COPY LICENSE /LICENSE
USER 65532:65532
EXPOSE 80
# As PID 1 it ends at once on SIGTERM, with status 143: there is nothing to drain.
STOPSIGNAL SIGTERM
ENTRYPOINT ["/greeter"]

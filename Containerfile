# The service as a container image: a static binary on an empty root, run as uid 65532.
#
#   podman build -t greeter:1.0.0 .        (or docker build)
#   podman run -d -p 8080:80 greeter:1.0.0
#
# For amd64 and arm64 under one name (a manifest list), built on the build machine's own
# architecture and cross-compiled for the other, so that no emulator is needed:
#
#   podman build --platform linux/amd64,linux/arm64 --manifest greeter:1.0.0 .
#   docker buildx build --platform linux/amd64,linux/arm64 -f Containerfile -t greeter:1.0.0 .
#
# It needs no capability: container runtimes open low ports to unprivileged users inside the
# container's network namespace (net.ipv4.ip_unprivileged_port_start=0). BASE is the Debian 12
# image to build on; one that already has g++, cmake, ninja-build and liburing-dev (and for a
# cross build g++-aarch64-linux-gnu and liburing-dev:arm64) skips the download.
ARG BASE=docker.io/library/debian:12

# The build stage runs on the build machine's platform. BuildKit sets BUILDPLATFORM for FROM;
# Debian 12's podman (4.3) leaves it empty there, hence the default: on an arm64 machine give it
# --build-arg BUILDPLATFORM=linux/arm64.
FROM --platform=${BUILDPLATFORM:-linux/amd64} ${BASE} AS build
# Set by the builder from --platform; without it the build is for the build machine.
ARG TARGETARCH
RUN missing=; \
    for t in g++:g++ cmake:cmake ninja:ninja-build strip:binutils; do \
      command -v "${t%%:*}" >/dev/null || missing="$missing ${t#*:}"; \
    done; \
    [ -f /usr/include/liburing.h ] || missing="$missing liburing-dev"; \
    native=$(dpkg --print-architecture); target=${TARGETARCH:-$native}; \
    if [ "$target" != "$native" ]; then \
      case "$target" in \
        arm64) triplet=aarch64-linux-gnu ;; \
        *) echo "no cross build from $native for $target: cmake/ has no toolchain file for it" >&2; exit 1 ;; \
      esac; \
      command -v "$triplet-g++" >/dev/null || missing="$missing g++-$triplet"; \
      [ -f "/usr/lib/$triplet/liburing.a" ] || missing="$missing liburing-dev:$target"; \
      dpkg --print-foreign-architectures | grep -qx "$target" || dpkg --add-architecture "$target"; \
      echo "-DCMAKE_TOOLCHAIN_FILE=cmake/$triplet.cmake" >/toolchain; \
    else \
      : >/toolchain; \
    fi; \
    if [ -n "$missing" ]; then \
      apt-get update && \
      DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends $missing && \
      rm -rf /var/lib/apt/lists/*; \
    fi
WORKDIR /src
COPY . .
# The release preset without the tests (no GoogleTest needed), linked statically, with io_uring
# required: without liburing the configure stops, saying so, rather than build epoll alone.
# Cross-compiled with the toolchain file where the target is another architecture.
ARG VERSION=1.0.0
RUN cmake --preset release -DBUILD_TESTING=OFF -DGREETER_IO_URING=ON -DGREETER_STATIC=ON $(cat /toolchain) && \
    cmake --build --preset release --target greeter && \
    project=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/release/CMakeCache.txt) && \
    if [ "$project" != "$VERSION" ]; then \
      echo "VERSION=$VERSION, but the project is $project: the labels would lie" >&2; exit 1; \
    fi && \
    strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' build/release/CMakeCache.txt) && \
    "$strip" --remove-section=.comment -o /greeter build/release/greeter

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

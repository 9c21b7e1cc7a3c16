// A route table: "METHOD /literal/:param/..." patterns matched segment by
// segment against the path as sent. Parameters are percent-decoded; a segment
// that does not decode matches nothing.

export function compileRoutes(table) {
  return table.map(([route, handler]) => {
    const [method, pattern] = route.split(' ');
    return { method, segments: pattern.split('/').slice(1), handler };
  });
}

export function matchRoute(routes, method, path) {
  const parts = path.split('/').slice(1);
  for (const route of routes) {
    if (route.method !== method || route.segments.length !== parts.length) continue;
    const params = {};
    let ok = true;
    for (let i = 0; i < parts.length && ok; i++) {
      const seg = route.segments[i];
      if (seg.startsWith(':')) {
        try {
          params[seg.slice(1)] = decodeURIComponent(parts[i]);
        } catch {
          ok = false;
        }
        ok = ok && parts[i] !== '';
      } else {
        ok = seg === parts[i];
      }
    }
    if (ok) return { route, params };
  }
  return null;
}

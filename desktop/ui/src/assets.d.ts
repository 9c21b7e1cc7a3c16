// Module kinds the bundler resolves and the type checker cannot see.
declare module '*.woff2' {
  const url: string;
  export default url;
}
declare module 'qv-catalogue' {
  const rows: unknown;
  export default rows;
}

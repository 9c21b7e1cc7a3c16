import { Component, type ComponentChildren } from 'preact';
import { journal } from './journal';
import { markCrashed } from './state/local';

interface State {
  error?: Error;
}

export class ErrorBoundary extends Component<{ children: ComponentChildren }, State> {
  state: State = {};

  componentDidCatch(error: Error, info: { componentStack?: string }) {
    const line = `render crash: ${error?.name ?? 'Error'}: ${error?.message ?? String(error)} | ${info?.componentStack ?? ''}`;
    journal('crash', 'ui', line.slice(0, 2000));
    markCrashed();
    this.setState({ error: error instanceof Error ? error : new Error(String(error)) });
  }

  render() {
    if (!this.state.error) return this.props.children;
    return (
      <div class="qv-crash" role="alert">
        <div>Something went wrong.</div>
        <div>{this.state.error.message}</div>
        <button class="qv-button" onClick={() => location.reload()}>
          Reload
        </button>
      </div>
    );
  }
}
